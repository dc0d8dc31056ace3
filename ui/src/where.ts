// Where a suggestion's files are and where accepting it puts them, as the cards show it.
// The destination follows the core's rules for executing a suggestion: an absolute folder is
// used as it is, a relative one is taken beside each file; a rename keeps the folder; a stash
// goes to the Corvina Stash folder.
import { folderOf } from "./format";
import type { CleanupSuggestion, FileRecord } from "./types";

/** A folder cut from the left to at most `max` characters, whole components first: "…/Job 7/Drawings". */
export function shortenFolderLeft(folder: string, max = 48): string {
  if (folder.length <= max) return folder;
  const separator = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  const parts = folder.split(separator);
  let kept = "";
  for (let i = parts.length - 1; i >= 0; i -= 1) {
    const next = kept === "" ? parts[i] : `${parts[i]}${separator}${kept}`;
    if (next.length + 2 > max) break;
    kept = next;
  }
  if (kept === "") return `…${folder.slice(folder.length - (max - 1))}`;
  return `…${separator}${kept}`;
}

function isAbsolute(path: string): boolean {
  return path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\");
}

/** The nine characters a new name cannot hold become hyphens; the ends are trimmed. */
export function cleanFileName(name: string): string {
  return name.replace(/["*/:<>?\\|]/g, "-").trim();
}

export type Destination =
  | { kind: "folder"; path: string }
  | { kind: "stash" }
  | { kind: "none" };

/** The action words the core carries out as a stash. */
export function isStash(action: string): boolean {
  const word = action.trim().toLowerCase();
  return word === "stash" || word === "archive" || word === "delete";
}

/** Where `file` goes when `suggestion` (as it would be sent) is accepted. */
export function destinationOf(suggestion: CleanupSuggestion, file: FileRecord): Destination {
  const action = suggestion.action.trim().toLowerCase();
  if (isStash(action)) return { kind: "stash" };
  const parent = folderOf(file.path);
  if (action === "rename") {
    const name = cleanFileName(suggestion.suggested_name ?? "");
    return name === "" ? { kind: "none" } : { kind: "folder", path: `${parent}/${name}` };
  }
  const folder = (suggestion.suggested_folder ?? "").trim().replace(/[/\\]+$/, "");
  if (folder === "") return { kind: "none" };
  const target = isAbsolute(folder) ? folder : `${parent}/${folder}`;
  return { kind: "folder", path: `${target}/${file.name}` };
}

export const STASH_FOLDER = "Corvina Stash";

/**
 * Where the change log says a file went: "Corvina Stash" for a stashed file (its subfolder
 * name of seconds and title says nothing to a person), else the new folder, or the new path
 * when the name changed; shortened from the left.
 */
export function movedToText(originalPath: string, newPath: string, max = 40): string {
  const separator = newPath.includes("\\") && !newPath.includes("/") ? "\\" : "/";
  if (newPath.includes(`${separator}${STASH_FOLDER}${separator}`)) return STASH_FOLDER;
  const from = folderOf(originalPath);
  const to = folderOf(newPath);
  const oldName = originalPath.slice(from.length + 1);
  const newName = newPath.slice(to.length + 1);
  return shortenFolderLeft(newName !== "" && newName !== oldName ? newPath : to, max);
}
