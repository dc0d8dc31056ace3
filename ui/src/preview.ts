// The preview beside the results, without React: what it says about a file, and the page's
// memory of the previews already fetched.
import { formatDateTime, formatSize, formatCount } from "./format";
import type { FilePreview, FileRecord } from "./types";

/**
 * A selection rests this long before its preview is asked for: holding an arrow key down
 * through the list asks for none of the rows passed on the way.
 */
export const REQUEST_DELAY_MS = 80;

/** The placeholder waits this long before it shows: a preview from the cache never flashes it. */
export const PLACEHOLDER_DELAY_MS = 150;

export interface PreviewFact {
  label: string;
  value: string;
}

/** What kind of file it is, in words: "PDF document", "Image (.png)", "Word document"… */
export function kindLabel(preview: Pick<FilePreview, "kind" | "extension">): string {
  const ext = preview.extension ? `.${preview.extension.toLowerCase()}` : "";
  switch (preview.kind) {
    case "pdf":
      return "PDF document";
    case "image":
      return `Image (${ext})`;
    case "document":
      return `Document (${ext})`;
    default:
      return ext ? `File (${ext})` : "File";
  }
}

/** The facts under the picture, in reading order; those the file does not state are left out. */
export function previewFacts(preview: FilePreview, locale?: string): PreviewFact[] {
  const facts: PreviewFact[] = [];
  const title = preview.title?.trim();
  if (title && title !== preview.name) facts.push({ label: "Title", value: title });
  const author = preview.author?.trim();
  if (author) facts.push({ label: "Author", value: author });
  if (preview.pages !== null && preview.pages > 0) {
    facts.push({ label: "Pages", value: formatCount(preview.pages, locale) });
  }
  facts.push({ label: "Type", value: kindLabel(preview) });
  facts.push({ label: "Size", value: formatSize(preview.size_bytes) });
  facts.push({ label: "Modified", value: formatDateTime(preview.modified_at, locale) });
  if (preview.created_at !== null && preview.created_at !== preview.modified_at) {
    facts.push({ label: "Created", value: formatDateTime(preview.created_at, locale) });
  }
  return facts;
}

/** The picture's text alternative. */
export function pictureLabel(preview: Pick<FilePreview, "kind" | "name">): string {
  return preview.kind === "pdf" ? `First page of ${preview.name}` : `Picture of ${preview.name}`;
}

/** What the panel says about the text inside, when it shows no first lines. */
export function textNote(preview: Pick<FilePreview, "status" | "reason" | "first_lines">): string | null {
  if (preview.first_lines) return null;
  switch (preview.status) {
    case "waiting":
      return "The text inside has not been read yet.";
    case "could not be read":
      return preview.reason ? `The text inside could not be read: ${preview.reason}.` : "The text inside could not be read.";
    default:
      return null;
  }
}

/**
 * The previews fetched so far, per file as the results list shows it (its path, size and
 * time): a file changed since is fetched again. Keeps the most recent `limit` answers.
 */
export class PreviewMemory {
  private readonly answers = new Map<string, FilePreview>();

  constructor(private readonly limit = 100) {}

  static key(file: Pick<FileRecord, "path" | "size_bytes" | "modified_at">): string {
    return `${file.path}\u0000${file.size_bytes}\u0000${file.modified_at ?? ""}`;
  }

  get(file: Pick<FileRecord, "path" | "size_bytes" | "modified_at">): FilePreview | undefined {
    const key = PreviewMemory.key(file);
    const found = this.answers.get(key);
    if (found) {
      // The most recently used goes last, so the oldest is the first to go.
      this.answers.delete(key);
      this.answers.set(key, found);
    }
    return found;
  }

  set(file: Pick<FileRecord, "path" | "size_bytes" | "modified_at">, preview: FilePreview): void {
    const key = PreviewMemory.key(file);
    this.answers.delete(key);
    this.answers.set(key, preview);
    while (this.answers.size > this.limit) {
      const oldest = this.answers.keys().next().value;
      if (oldest === undefined) break;
      this.answers.delete(oldest);
    }
  }

  get size(): number {
    return this.answers.size;
  }
}
