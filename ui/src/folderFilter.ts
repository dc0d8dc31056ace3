// The folder filter over a search's results: which folders hold results and how many, the
// results inside the chosen folder, and the path from its added folder down to it. Pure, so
// the results panel and its tests read the same rules. The filter only ever narrows what the
// search found: a folder without results is not offered.
import { folderOf } from "./format";
import type { FileRecord, ScanRoot } from "./types";

export interface FolderChoice {
  path: string;
  /** What the button says: the folder's name, with as much of its path as tells it apart. */
  name: string;
  /** The results inside it, at any depth. */
  count: number;
}

function slashed(path: string): string {
  return path.replace(/\\/g, "/");
}

function segments(path: string): string[] {
  return slashed(path).split("/").filter((p) => p !== "");
}

/** True when `path` is `folder` itself or lies under it (a whole-segment prefix). */
export function isInside(path: string, folder: string): boolean {
  const p = slashed(path);
  const f = slashed(folder).replace(/\/+$/, "");
  if (f === "") return p.startsWith("/");
  return p === f || p.startsWith(`${f}/`);
}

/** The "Corvina Stash" folder a path lies in, if any. */
function stashOf(path: string): string | null {
  const at = slashed(path).indexOf("/Corvina Stash/");
  return at < 0 ? null : slashed(path).slice(0, at + "/Corvina Stash".length);
}

/** The deepest added folder that holds `path`, if any. */
export function rootOf(path: string, roots: readonly ScanRoot[]): ScanRoot | null {
  let best: ScanRoot | null = null;
  for (const root of roots) {
    if (isInside(path, root.path) && (!best || root.path.length > best.path.length)) best = root;
  }
  return best;
}

/**
 * Short names for folders: the last segment, with as many parent segments before it as it
 * takes to tell two folders of the same name apart ("a/Projects" and "b/Projects").
 */
export function distinctNames(paths: readonly string[]): Map<string, string> {
  const parts = paths.map(segments);
  const names = new Map<string, string>();
  paths.forEach((path, i) => {
    const own = parts[i];
    let take = 1;
    const clash = () =>
      parts.some((other, j) => {
        if (j === i || paths[j] === path) return false;
        return other.slice(-take).join("/") === own.slice(-take).join("/");
      });
    while (take < own.length && clash()) take += 1;
    names.set(path, own.length ? own.slice(-take).join("/") : path);
  });
  return names;
}

/** The results inside `folder`; all of them for no folder. */
export function narrowResults(results: readonly FileRecord[], folder: string): FileRecord[] {
  if (folder === "") return [...results];
  return results.filter((file) => isInside(file.path, folder) && slashed(file.path) !== slashed(folder));
}

/**
 * The folders to offer under `selected`, each with how many results it holds: the added
 * folders that hold results when nothing is selected (and the folder of any result outside
 * them), else the selected folder's subfolders that hold results. In name order.
 */
export function folderChoices(
  results: readonly FileRecord[],
  roots: readonly ScanRoot[],
  selected: string,
  collator: Intl.Collator,
): FolderChoice[] {
  const counts = new Map<string, number>();
  if (selected === "") {
    // A result outside every added folder counts in its own folder; a stashed file counts in
    // the stash itself, not in the folder named after its action.
    for (const file of results) {
      const key = rootOf(file.path, roots)?.path ?? stashOf(file.path) ?? folderOf(file.path);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
    const names = distinctNames([...new Set([...roots.map((r) => r.path), ...counts.keys()])]);
    return [...counts]
      .map(([path, count]) => ({ path, name: names.get(path) ?? path, count }))
      .sort((a, b) => collator.compare(a.name, b.name));
  }
  const base = slashed(selected).replace(/\/+$/, "");
  const depth = segments(base).length;
  for (const file of narrowResults(results, selected)) {
    const parts = segments(file.path);
    // A file directly in the selected folder is in no subfolder.
    if (parts.length <= depth + 1) continue;
    const child = `${base}/${parts[depth]}`;
    counts.set(child, (counts.get(child) ?? 0) + 1);
  }
  return [...counts]
    .map(([path, count]) => ({ path, name: segments(path).pop() ?? path, count }))
    .sort((a, b) => collator.compare(a.name, b.name));
}

export interface FolderCrumb {
  name: string;
  path: string;
}

/**
 * The selected folder as a path from its added folder: the added folder's (distinct) name
 * first, then each folder below it. A folder outside every added folder shows its whole path.
 */
export function crumbsFrom(selected: string, roots: readonly ScanRoot[]): FolderCrumb[] {
  if (selected === "") return [];
  const root = rootOf(selected, roots);
  const all = segments(selected);
  if (!root) {
    return all.map((name, i) => ({ name, path: `/${all.slice(0, i + 1).join("/")}` }));
  }
  const rootPath = slashed(root.path).replace(/\/+$/, "");
  const names = distinctNames(roots.map((r) => r.path));
  const crumbs: FolderCrumb[] = [{ name: names.get(root.path) ?? rootPath, path: rootPath }];
  let path = rootPath;
  for (const name of all.slice(segments(rootPath).length)) {
    path = `${path}/${name}`;
    crumbs.push({ name, path });
  }
  return crumbs;
}
