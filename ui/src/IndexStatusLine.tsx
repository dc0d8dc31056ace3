// The line under the metrics that says what the background index is doing: reading folders
// (with a bar, measured once the folder was read before) or up to date since when.
import { CheckCircle2, RefreshCw } from "lucide-react";
import type { IndexLine } from "./indexStatus";

export function IndexStatusLine({ line }: { line: IndexLine | null }) {
  if (!line) return null;
  const percent = line.progress === null ? null : Math.round(line.progress * 100);
  return (
    <div className={line.running ? "index-line index-line-running" : "index-line"} role="status">
      {line.running || line.behind ? (
        <RefreshCw size={15} aria-hidden="true" className={line.running ? "index-line-icon spinning" : "index-line-icon"} />
      ) : (
        <CheckCircle2 size={15} aria-hidden="true" className="index-line-icon" />
      )}
      <span className="index-line-text" title={line.tooltip ?? undefined}>
        {line.text}
      </span>
      {line.running && (
        <div
          className={percent === null ? "index-bar index-bar-open" : "index-bar"}
          role="progressbar"
          aria-label={line.barLabel ?? "Reading your folders"}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent ?? undefined}
        >
          <div className="index-bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
        </div>
      )}
    </div>
  );
}
