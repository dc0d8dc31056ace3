// The menu of one found file: Open, Reveal in folder, Copy path, Copy file name. Opened by a
// right-click on the row, the context-menu key or Shift+F10 on it, or its "More actions"
// button; it takes the focus, moves with the arrow keys, Home and End, and gives the focus
// back to where it came from when it closes.
import { ClipboardCopy, Copy, ExternalLink, FolderOpen } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { FileRecord } from "./types";

export interface RowMenuActions {
  open(path: string): Promise<void>;
  reveal(path: string): Promise<void>;
  copy(path: string, text: string, what: "path" | "name"): Promise<void>;
}

export interface RowMenuPlace {
  file: FileRecord;
  /** Where the menu's top-left corner goes, in window coordinates (kept inside the window). */
  x: number;
  y: number;
  /** Receives the focus again when the menu closes. */
  returnFocus: HTMLElement | null;
}

const ITEMS = [
  { label: "Open", Icon: ExternalLink, run: (a: RowMenuActions, f: FileRecord) => a.open(f.path) },
  { label: "Reveal in folder", Icon: FolderOpen, run: (a: RowMenuActions, f: FileRecord) => a.reveal(f.path) },
  { label: "Copy path", Icon: Copy, run: (a: RowMenuActions, f: FileRecord) => a.copy(f.path, f.path, "path") },
  { label: "Copy file name", Icon: ClipboardCopy, run: (a: RowMenuActions, f: FileRecord) => a.copy(f.path, f.name, "name") },
] as const;

export function RowMenu({
  place,
  actions,
  onClose,
}: {
  place: RowMenuPlace;
  actions: RowMenuActions;
  onClose: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const items = useRef<(HTMLButtonElement | null)[]>([]);
  const [position, setPosition] = useState({ left: place.x, top: place.y });

  // Kept inside the window: a menu opened near the right or bottom edge opens the other way.
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect();
    if (!box) return;
    const left = Math.max(4, Math.min(place.x, window.innerWidth - box.width - 4));
    const top =
      place.y + box.height + 4 > window.innerHeight ? Math.max(4, place.y - box.height) : place.y;
    setPosition({ left, top });
    items.current[0]?.focus();
  }, [place.x, place.y]);

  const close = (giveBackFocus: boolean) => {
    onClose();
    if (giveBackFocus) place.returnFocus?.focus();
  };

  // A press anywhere else, a scroll or a resize closes the menu.
  useEffect(() => {
    const outside = (event: Event) => {
      if (!menu.current?.contains(event.target as Node)) close(false);
    };
    const away = () => close(false);
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("resize", away);
    window.addEventListener("scroll", away, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("resize", away);
      window.removeEventListener("scroll", away, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const current = items.current.findIndex((item) => item === document.activeElement);
    const focusAt = (i: number) => items.current[(i + ITEMS.length) % ITEMS.length]?.focus();
    switch (event.key) {
      case "ArrowDown":
        focusAt(current + 1);
        break;
      case "ArrowUp":
        focusAt(current - 1);
        break;
      case "Home":
        focusAt(0);
        break;
      case "End":
        focusAt(ITEMS.length - 1);
        break;
      case "Escape":
        close(true);
        break;
      case "Tab":
        close(true);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <div
      ref={menu}
      className="row-menu"
      role="menu"
      aria-label={`Actions for ${place.file.name}`}
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {ITEMS.map(({ label, Icon, run }, i) => (
        <button
          key={label}
          ref={(element) => {
            items.current[i] = element;
          }}
          type="button"
          role="menuitem"
          className="row-menu-item"
          tabIndex={-1}
          onClick={() => {
            close(true);
            void run(actions, place.file);
          }}
        >
          <Icon size={15} aria-hidden="true" />
          {label}
        </button>
      ))}
    </div>
  );
}
