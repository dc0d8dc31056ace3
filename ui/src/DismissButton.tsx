// The small "X" that takes a message away: the notice bar's, a search's, a folder's or a row's.
import { X } from "lucide-react";

export function DismissButton({ onDismiss, size = 14 }: { onDismiss: () => void; size?: number }) {
  return (
    <button
      type="button"
      className="icon-button notice-close"
      aria-label="Dismiss message"
      title="Dismiss message"
      onClick={onDismiss}
    >
      <X size={size} aria-hidden="true" />
    </button>
  );
}
