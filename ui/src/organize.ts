// The pure logic of the Organize view: action labels, the edit store, accept checks and the
// notice a failed generation shows instead of its raw message.
import type { CleanupSuggestion, FileRecord } from "./types";
import { AI_RATE_LIMITED, AI_UNAVAILABLE, codeOf } from "./bridge";
import { folderDisplayName, folderOf } from "./format";

export function actionLabel(action: string): string {
  if (action === "stash") return "Stash";
  if (action === "rename") return "Rename";
  return "Move";
}

/** The notice for a failed generation, chosen by the code the core sent with the failure. */
export function generationFailureNotice(failure: unknown): string {
  const code = codeOf(failure);
  if (code === AI_RATE_LIMITED) {
    return "Corvina AI is busy or has reached its usage limit, so organization suggestions are not available right now.";
  }
  if (code === AI_UNAVAILABLE) {
    return "Corvina AI is temporarily unavailable, so organization suggestions are not available right now.";
  }
  return "Corvina AI could not generate organization suggestions right now.";
}

/** Per-suggestion edits; a field is absent until the user types in it. */
export interface SuggestionEdit {
  name?: string;
  folder?: string;
}
export type EditStore = Record<string, SuggestionEdit>;

export function recordEdit(
  store: EditStore,
  id: string,
  field: "name" | "folder",
  value: string,
): EditStore {
  return { ...store, [id]: { ...store[id], [field]: value } };
}

export function dropEdit(store: EditStore, id: string): EditStore {
  const next = { ...store };
  delete next[id];
  return next;
}

/** What an idea field shows: the user's edit once typed, the suggestion's own value until then. */
export function fieldValue(
  suggestion: CleanupSuggestion,
  store: EditStore,
  field: "name" | "folder",
): string {
  const edit = store[suggestion.id]?.[field];
  if (edit !== undefined) return edit;
  return (field === "name" ? suggestion.suggested_name : suggestion.suggested_folder) ?? "";
}

/** The suggestion to send: non-empty edits replace the suggested name and folder. */
export function editedSuggestion(
  suggestion: CleanupSuggestion,
  store: EditStore,
): CleanupSuggestion {
  const edit = store[suggestion.id] ?? {};
  return {
    ...suggestion,
    suggested_name: edit.name ? edit.name : suggestion.suggested_name,
    suggested_folder: edit.folder ? edit.folder : suggestion.suggested_folder,
  };
}

export type AcceptCheck = { ok: true; confirmStash: boolean } | { ok: false; notice: string };

export function checkAccept(suggestion: CleanupSuggestion): AcceptCheck {
  if (suggestion.action === "rename" && !(suggestion.suggested_name ?? "").trim()) {
    return { ok: false, notice: "Add a name idea before accepting this rename suggestion." };
  }
  if (suggestion.action === "move" && !(suggestion.suggested_folder ?? "").trim()) {
    return { ok: false, notice: "Add a folder idea before accepting this move suggestion." };
  }
  return { ok: true, confirmStash: suggestion.action === "stash" };
}

export const STASH_CONFIRMATION =
  "Corvina will move these files to a recoverable Corvina Stash folder. They will not be permanently deleted. Continue?";

/**
 * The stash confirmation: how many files leave which folder, in a sentence of its own, then
 * the fixed sentence the confirmation always says.
 */
export function stashConfirmation(suggestion: CleanupSuggestion): string {
  const n = suggestion.files.length;
  const folders = new Set(suggestion.files.map((f) => folderOf(f.path)));
  const from =
    folders.size === 1 ? `from “${folderDisplayName([...folders][0])}”` : `from ${folders.size} folders`;
  return `${fileCountText(n)} ${from} will go to the Corvina Stash folder. ${STASH_CONFIRMATION}`;
}

/** How many of a card's files show before "Show N more files". */
export const FILES_SHOWN = 4;

/** The files a card shows: the first few, or all once expanded; and how many are held back. */
export function shownFiles(files: FileRecord[], expanded: boolean): { shown: FileRecord[]; hidden: number } {
  if (expanded || files.length <= FILES_SHOWN) return { shown: files, hidden: 0 };
  return { shown: files.slice(0, FILES_SHOWN), hidden: files.length - FILES_SHOWN };
}

export function moreFilesText(hidden: number): string {
  return `Show ${hidden} more ${hidden === 1 ? "file" : "files"}`;
}

const fileDateFormat = new Map<string, Intl.DateTimeFormat>();

/** A file's date on a card: the year always shown, since old files are what cards are about. */
export function fileDate(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "Date unknown";
  let f = fileDateFormat.get(locale ?? "");
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", year: "numeric" });
    fileDateFormat.set(locale ?? "", f);
  }
  return f.format(new Date(seconds * 1000));
}

export function fileCountText(n: number): string {
  return `${n} ${n === 1 ? "file" : "files"}`;
}

export function scanErrorsTitle(n: number): string {
  return `${n} ${n === 1 ? "folder or file" : "folders or files"} could not be read`;
}
