// Records as the core sends them: field names and nullability mirror its JSON exactly.

export interface ScanRoot {
  id: number;
  path: string;
  added_at: number;
}

export interface ScanSummary {
  scanned_files: number;
  skipped_files: number;
  errors: string[];
}

export interface DashboardStats {
  folder_count: number;
  file_count: number;
  latest_indexed_at: number | null;
  total_size_bytes: number;
}

export interface FileRecord {
  id: number;
  path: string;
  name: string;
  extension: string;
  size_bytes: number;
  created_at: number | null;
  modified_at: number | null;
  indexed_at: number;
  source_root: string;
  /** Page-only: the file went after the search (the row stays, greyed, so nothing moves). */
  removed?: boolean;
  /** Page-only: where the file is now after a rename; the row keeps its place in the order. */
  now?: { path: string; name: string };
  /** Where the file's text holds the words: a passage as plain text (never markup), its page
   * and the words of it that matched. Only on files whose text was searched and matched. */
  snippet?: string;
  page?: number;
  words?: string[];
}

export interface SearchRequest {
  keywords?: string | null;
  description?: string | null;
  extensions?: string[] | null;
  extension?: string | null;
  folder_path?: string | null;
  rough_time?: string | null;
  date_from?: number | null;
  date_to?: number | null;
  limit?: number | null;
}

/**
 * How well `find_files`' answer fits the words: every word found in names, close, found only
 * inside documents, or newest files.
 */
export type FindMatch = "all" | "close" | "inside" | "none";

/** A document found by the words written in it. */
export interface InsideMatch {
  file: FileRecord;
  snippet: string;
  page: number;
  words: string[];
}

export interface FindResult {
  files: FileRecord[];
  match: FindMatch;
  /** Documents whose text holds the words, best first; never one of `files`. */
  inside?: InsideMatch[];
  /** The names were only close and a document's text holds more of the words: list it first. */
  inside_first?: boolean;
}

export interface SearchInterpretation {
  keywords: string | null;
  extensions: string[];
  rough_time: string | null;
}

export interface FolderOption {
  path: string;
  name: string;
  file_count: number | null;
}

export interface CleanupSuggestion {
  id: string;
  kind: string;
  action: string;
  title: string;
  reason: string;
  suggested_name: string | null;
  suggested_folder: string | null;
  warning: string | null;
  files: FileRecord[];
  /** The file the card leaves where it is (the newest of a family of versions), when it says. */
  kept_file?: FileRecord | null;
}

export interface OrganizationActionFile {
  original_path: string;
  new_path: string;
}

export interface OrganizationAction {
  id: number;
  action_type: string;
  title: string;
  remark: string | null;
  created_at: number;
  reverted_at: number | null;
  files: OrganizationActionFile[];
}

/** One page of the whole history (`list_organization_actions_page`), newest first. */
export interface OrganizationActionPage {
  actions: OrganizationAction[];
  /** Older actions exist below the last one. */
  has_more: boolean;
}

/** The background index as `index_status` answers it. */
export interface IndexStatus {
  running: boolean;
  files_seen: number;
  folders_seen: number;
  root: string | null;
  finished_at: number | null;
  progress: number | null;
  /** Whether the added folders are watched now, so the index follows the disk. */
  watching: boolean;
  watched_folders: number;
  /** Folders past the watch budget, checked by their times on a schedule. */
  scheduled_folders: number;
  /** Folders known to have changed that are not in the index yet. */
  pending_folders: number;
  /** Added folders on network shares: not watched, checked every few minutes instead. */
  network_folders: number;
  /** When every network folder had last been checked (Unix seconds). */
  network_checked_at: number | null;
  /** Every added folder is watched and the index holds all that was seen: no walk is needed. */
  current: boolean;
  /** Reading inside documents: on in Settings, a pass going on, and the documents counted. */
  documents_enabled?: boolean;
  reading_documents?: boolean;
  documents_read?: number;
  documents_waiting?: number;
  documents_unreadable?: number;
}

/** What `get_file_text` answers about one file. */
export interface FileText {
  status: "read" | "waiting" | "could not be read" | "not a document";
  reason: string | null;
  title: string | null;
  pages: number | null;
  text: string;
}

/** What `get_file_preview` answers: a picture of one indexed file and its facts. */
export interface FilePreview {
  /** The text's status, as `get_file_text` says it. */
  status: FileText["status"];
  reason: string | null;
  /** A `data:image/png;base64,…` URL, or null when the file cannot be pictured. */
  thumbnail: string | null;
  thumbnail_reason: string | null;
  title: string | null;
  author: string | null;
  pages: number | null;
  /** The first lines of its text, when its text has been read. */
  first_lines: string | null;
  path: string;
  name: string;
  extension: string;
  kind: "pdf" | "image" | "document" | "file";
  size_bytes: number;
  modified_at: number | null;
  created_at: number | null;
}

/** What became of shown rows since `cursor` was answered (`index_changes`). */
export interface IndexChanges {
  cursor: number;
  removed_paths: string[];
  renamed: { from: string; to: string }[];
}
