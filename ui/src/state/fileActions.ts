// What a person can do with one found file besides revealing it: open it in its application
// and copy its path or name. Shared by the results table's rows and their menu.
import * as core from "../bridge";
import type { Frame } from "./frame";
import { messageOf } from "./frame";

export interface FileActions {
  /** Opens the file; a file that is gone offers to search again. */
  open(path: string): Promise<void>;
  /** Copies `text` and confirms with a short notice naming `what` was copied. */
  copy(text: string, what: "path" | "name"): Promise<void>;
}

export function createFileActions(frame: Frame, searchAgain: () => void): FileActions {
  return {
    async open(path) {
      try {
        await core.openFile(path);
      } catch (failure) {
        const message = messageOf(failure);
        if (core.codeOf(failure) === core.FILE_GONE) {
          frame.showNotice("error", message, { label: "Search again", run: searchAgain });
        } else {
          frame.showNotice("error", message);
        }
      }
    },
    async copy(text, what) {
      try {
        await core.copyText(text);
        frame.showNotice("success", what === "path" ? "Path copied." : "File name copied.");
      } catch (failure) {
        frame.showError(failure);
      }
    },
  };
}
