import { useEffect, useRef, useState } from "react";
import type { FrameView } from "./state/hooks";

/**
 * The page's own modal: the stash confirmation, and in a browser (which has no native
 * folder picker) the path field of "Add folder". A native <dialog> keeps focus inside and
 * closes on Escape, which counts as cancel.
 */
export function PromptDialog({ page }: { page: Pick<FrameView, "prompt" | "answerPrompt"> }) {
  const ref = useRef<HTMLDialogElement>(null);
  const [path, setPath] = useState("");
  const prompt = page.prompt;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (prompt && !dialog.open) {
      setPath("");
      dialog.showModal();
    } else if (!prompt && dialog.open) {
      dialog.close();
    }
  }, [prompt]);

  const finish = (answer: boolean) => {
    if (!prompt) return;
    if (prompt.kind === "confirm") prompt.resolve(answer);
    else prompt.resolve(answer && path.trim() ? path.trim() : null);
    page.answerPrompt();
  };

  return (
    <dialog
      ref={ref}
      className="modal"
      aria-labelledby="modal-title"
      onCancel={(e) => {
        e.preventDefault();
        finish(false);
      }}
    >
      {prompt?.kind === "confirm" && (
        <form
          method="dialog"
          onSubmit={(e) => {
            e.preventDefault();
            finish(true);
          }}
        >
          <h2 id="modal-title" className="modal-title">
            Move to Corvina Stash?
          </h2>
          <p className="modal-text">{prompt.text}</p>
          <div className="modal-actions">
            <button type="button" className="button ghost" onClick={() => finish(false)}>
              Cancel
            </button>
            <button type="submit" className="button primary" autoFocus>
              Continue
            </button>
          </div>
        </form>
      )}
      {prompt?.kind === "folder" && (
        <form
          method="dialog"
          onSubmit={(e) => {
            e.preventDefault();
            finish(true);
          }}
        >
          <h2 id="modal-title" className="modal-title">
            Choose a folder to scan
          </h2>
          <label className="field">
            <span className="field-label">Folder path</span>
            <input
              className="input"
              type="text"
              value={path}
              autoFocus
              spellCheck={false}
              placeholder="/home/you/Projects"
              onChange={(e) => setPath(e.target.value)}
            />
          </label>
          <div className="modal-actions">
            <button type="button" className="button ghost" onClick={() => finish(false)}>
              Cancel
            </button>
            <button type="submit" className="button primary" disabled={!path.trim()}>
              Add folder
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}
