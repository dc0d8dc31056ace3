// The pure logic of the Find files view: file-type options, the request built from the form,
// the AI step's folding rules, breadcrumbs and the results' sort order.
import type { FileRecord, FindMatch, SearchInterpretation, SearchRequest } from "./types";
import { folderOf, formatCount } from "./format";

export const COMMON_EXTENSIONS = [
  "pdf", "dwg", "dxf", "rvt", "xlsx", "xls", "docx", "doc", "csv", "jpg", "png", "txt",
];

export const TIME_PRESETS: { value: string; label: string }[] = [
  { value: "", label: "Any time" },
  { value: "today", label: "today" },
  { value: "yesterday", label: "yesterday" },
  { value: "last week", label: "last week" },
  { value: "last month", label: "last month" },
  { value: "custom range", label: "custom range" },
];

export const RESULT_LIMIT = 120;

function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The common extensions joined with the index's own, cleaned, unique, in code-unit order. */
export function mergeFileTypes(fromIndex: readonly string[]): string[] {
  const cleaned = [...COMMON_EXTENSIONS, ...fromIndex]
    .map((e) => e.trim().replace(/^\./, "").toLowerCase())
    .filter((e) => e !== "");
  return [...new Set(cleaned)].sort(compareCodeUnits);
}

export function fileTypeButtonLabel(selected: readonly string[]): string {
  if (selected.length === 0) return "Any file type";
  if (selected.length <= 3) return selected.map((e) => `.${e}`).join(", ");
  return `${selected.length} file types selected`;
}

export interface SearchForm {
  keywords: string;
  description: string;
  fileTypes: string[];
  timePreset: string;
  fromDate: string;
  toDate: string;
}

export const EMPTY_FORM: SearchForm = {
  keywords: "",
  description: "",
  fileTypes: [],
  timePreset: "",
  fromDate: "",
  toDate: "",
};

function parseDay(text: string): [number, number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

/** Local midnight of a year-month-day text, in Unix seconds. */
export function startOfDay(text: string): number | null {
  const day = parseDay(text);
  if (!day) return null;
  return Math.floor(new Date(day[0], day[1] - 1, day[2], 0, 0, 0).getTime() / 1000);
}

/** 23:59:59 local time of a year-month-day text, in Unix seconds. */
export function endOfDay(text: string): number | null {
  const day = parseDay(text);
  if (!day) return null;
  return Math.floor(new Date(day[0], day[1] - 1, day[2], 23, 59, 59).getTime() / 1000);
}

/**
 * The request the form describes. "Any time" leaves `rough_time` out, so that a time typed in
 * the words ("from last week", "last month's") decides, as it does without the page; a time
 * chosen in the form is sent and wins over the words.
 */
export function buildBaseRequest(form: SearchForm, folder: string): SearchRequest {
  const request: SearchRequest = {
    keywords: form.keywords,
    description: form.description,
    extensions: [...form.fileTypes],
    folder_path: folder,
  };
  if (form.timePreset) request.rough_time = form.timePreset;
  if (form.timePreset === "custom range") {
    const from = form.fromDate ? startOfDay(form.fromDate) : null;
    const to = form.toDate ? endOfDay(form.toDate) : null;
    if (from !== null) request.date_from = from;
    if (to !== null) request.date_to = to;
  }
  request.limit = RESULT_LIMIT;
  return request;
}

/** The text the AI reads, or null when both fields are blank and no call is needed. */
export function composeAiText(keywords: string, description: string): string | null {
  const lines: string[] = [];
  if (keywords.trim()) lines.push(`Keywords: ${keywords.trim()}`);
  if (description.trim()) lines.push(`Description: ${description.trim()}`);
  return lines.length ? lines.join("\n") : null;
}

export type Interpretation = "interpreted" | "unavailable" | "not needed";

/** The base request with the AI's answer folded in: the user's own choices always win. */
export function foldInterpretation(
  base: SearchRequest,
  form: SearchForm,
  answer: SearchInterpretation,
): { request: SearchRequest; outcome: Interpretation } {
  const aiKeywords = (answer.keywords ?? "").trim();
  const aiExtensions = (answer.extensions ?? []).filter((e) => e !== "");
  const aiTime = (answer.rough_time ?? "").trim();
  const request: SearchRequest = {
    ...base,
    keywords: aiKeywords ? aiKeywords : form.keywords,
    description: aiKeywords ? "" : form.description,
    extensions: form.fileTypes.length ? [...form.fileTypes] : aiExtensions,
  };
  // The form's time wins, then the AI's; with neither the words decide (see buildBaseRequest).
  const time = form.timePreset || aiTime;
  if (time) request.rough_time = time;
  else delete request.rough_time;
  const outcome: Interpretation =
    aiKeywords || aiExtensions.length || aiTime ? "interpreted" : "unavailable";
  return { request, outcome };
}

export function interpretationNote(outcome: Interpretation): string | null {
  if (outcome === "interpreted") return "AI interpreted the search details.";
  if (outcome === "unavailable")
    return "AI assistance is temporarily unavailable, so Corvina used local search rules.";
  return null;
}

export type OutcomeKind = "success" | "info" | "warning";

/**
 * What a search says about its answer, shown with the results: what `find_files` found, in
 * the user's words, with the AI note after it. Every word found is a success, with or without
 * AI (no AI is nothing to warn about); a scan that could not read some folder is a warning,
 * whatever it found; close matches, newest files and nothing found are plain information.
 */
export function searchNotice(
  match: FindMatch,
  count: number,
  note: string | null,
  scanClean: boolean,
  insideCount = 0,
): { kind: OutcomeKind; text: string } {
  const withNote = (text: string) => (note ? `${text} ${note}` : text);
  const plain: OutcomeKind = scanClean ? "info" : "warning";
  if (match === "inside") {
    return {
      kind: plain,
      text: withNote(`No file name has these words. Found inside ${countOf(insideCount, "document", "documents")}.`),
    };
  }
  if (count === 0) {
    return { kind: plain, text: withNote("No matching files found yet. Try fewer search details.") };
  }
  if (match === "all") {
    return {
      kind: scanClean ? "success" : "warning",
      text: withNote(`Found ${countOf(count, "likely match", "likely matches")}.`),
    };
  }
  if (match === "close") {
    return {
      kind: plain,
      text: withNote(`No file has all of these words. ${countOf(count, "close match", "close matches")}.`),
    };
  }
  return { kind: plain, text: withNote("No file matches these words. These are the newest files.") };
}

/** "1 file", "1,204 files": the count in the locale's digit grouping with its noun. */
export function countOf(n: number, one: string, many: string, locale?: string): string {
  return `${formatCount(n, locale)} ${n === 1 ? one : many}`;
}

/** The results table's heading for each kind of answer. */
/** The heading of the documents found by the words written in them. */
export const INSIDE_HEADING = "Found inside documents";

export function resultsHeading(match: FindMatch): string {
  if (match === "close") return "Close matches";
  if (match === "inside") return INSIDE_HEADING;
  if (match === "none") return "Newest files";
  return "Best matches";
}

export interface Crumb {
  name: string;
  path: string;
}

export function breadcrumbs(path: string): Crumb[] {
  const sep = path.includes("\\") ? "\\" : "/";
  const absolute = path.startsWith("/");
  const parts = path.split(/[/\\]+/).filter((p) => p !== "");
  return parts.map((name, i) => ({
    name,
    path: (absolute ? sep : "") + parts.slice(0, i + 1).join(sep),
  }));
}

/** "best" is the order the core answered in: its ranking, best match first. */
export type SortColumn = "best" | "name" | "type" | "modified" | "size" | "location";
export type SortDirection = "asc" | "desc";
export interface SortState {
  column: SortColumn;
  direction: SortDirection;
}

/** A search's results start in the core's order; a column header sorts them otherwise. */
export const INITIAL_SORT: SortState = { column: "best", direction: "desc" };

export function nextSort(current: SortState, column: SortColumn): SortState {
  if (current.column === column) {
    return { column, direction: current.direction === "asc" ? "desc" : "asc" };
  }
  const numeric = column === "modified" || column === "size";
  return { column, direction: numeric ? "desc" : "asc" };
}

export function fileTypeLabel(file: FileRecord): string {
  return file.extension ? file.extension : "file";
}

/**
 * The file's own time, shown and sorted in the Modified column: `modified_at`, else
 * `created_at`, else 0 (shown as "Unknown"). This is the core's file timestamp, the one its
 * time filter uses; the indexing time never stands in for it here, unlike the core's order of
 * its recent-files lists, because it says when the file was saved, not when it was seen.
 */
export function fileTime(file: FileRecord): number {
  return file.modified_at ?? file.created_at ?? 0;
}

function sortValue(file: FileRecord, column: Exclude<SortColumn, "best">): string | number {
  switch (column) {
    case "name":
      return file.name.toLowerCase();
    case "type":
      return fileTypeLabel(file).toLowerCase();
    case "modified":
      return fileTime(file);
    case "size":
      return file.size_bytes;
    case "location":
      return folderOf(file.path).toLowerCase();
  }
}

export function makeCollator(locale?: string): Intl.Collator {
  return new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
}

/** A sorted copy; equal rows fall back to the name, ascending in either direction. */
export function sortResults(
  files: readonly FileRecord[],
  sort: SortState,
  collator: Intl.Collator = makeCollator(),
): FileRecord[] {
  const column = sort.column;
  if (column === "best") return [...files];
  const sign = sort.direction === "asc" ? 1 : -1;
  const keyed = files.map((file) => ({ file, key: sortValue(file, column) }));
  keyed.sort((a, b) => {
    const primary =
      typeof a.key === "number" && typeof b.key === "number"
        ? a.key - b.key
        : collator.compare(String(a.key), String(b.key));
    if (primary !== 0) return Math.sign(primary) * sign;
    return collator.compare(a.file.name, b.file.name);
  });
  return keyed.map((k) => k.file);
}

// A scan's line for a folder the user may not read, as the core words it.
const DENIED = /^IO error for operation on (.+): Permission denied \(os error 13\)$/;

/**
 * The Find view's plain line about folders the last search could not open because the user
 * may not read them: their files are missing from every answer, which the user should know
 * without looking for the Organize view's scan details. Null when there is none.
 */
export function unreadableFoldersLine(errors: readonly string[]): string | null {
  const names = errors
    .map((line) => DENIED.exec(line)?.[1])
    .filter((path): path is string => path !== undefined)
    .map((path) => {
      const parts = path.split(/[/\\]/).filter((p) => p !== "");
      return parts.length ? parts[parts.length - 1] : path;
    });
  if (names.length === 0) return null;
  if (names.length === 1) {
    return `Corvina cannot open "${names[0]}" (permission denied); its files are not searched.`;
  }
  const more = names.length - 1;
  return `Corvina cannot open "${names[0]}" and ${countOf(more, "other folder", "other folders")} (permission denied); their files are not searched.`;
}
