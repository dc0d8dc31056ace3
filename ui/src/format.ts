// Formatting shared by every view. Dates and counts follow the user's locale; tests pass one.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return "0 B";
  const unit = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = bytes / 1024 ** unit;
  const text = value >= 10 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

// Building an Intl formatter costs far more than using one; a results table formats
// hundreds of dates per render, so formatters are kept per locale and kind.
const formatters = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat>();

function cached<T extends Intl.DateTimeFormat | Intl.NumberFormat>(key: string, make: () => T): T {
  let f = formatters.get(key);
  if (!f) {
    f = make();
    formatters.set(key, f);
  }
  return f as T;
}

export function formatDateTime(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "Unknown";
  const f = cached(`datetime:${locale ?? ""}`, () =>
    new Intl.DateTimeFormat(locale, {
      month: "short",
      day: "numeric",
      year: "numeric",
      hour: "numeric",
      minute: "2-digit",
    }),
  );
  return f.format(new Date(seconds * 1000));
}

export function formatShortDate(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "Unknown";
  const f = cached(`short:${locale ?? ""}`, () =>
    new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" }),
  );
  return f.format(new Date(seconds * 1000));
}

export function formatCount(n: number, locale?: string): string {
  return cached(`count:${locale ?? ""}`, () => new Intl.NumberFormat(locale)).format(n);
}

/** The folder a file lives in, always written with "/"; a bare name is its own folder. */
export function folderOf(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/");
  parts.pop();
  const folder = parts.join("/");
  return folder === "" ? path : folder;
}

export function folderDisplayName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}
