// Formatting shared by every view. Dates and counts follow the user's locale; tests pass one.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return "0 B";
  const unit = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = bytes / 1024 ** unit;
  const text = value >= 10 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

export function formatDateTime(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "Unknown";
  return new Intl.DateTimeFormat(locale, {
    month: "short",
    day: "numeric",
    year: "numeric",
    hour: "numeric",
    minute: "2-digit",
  }).format(new Date(seconds * 1000));
}

export function formatShortDate(seconds: number | null | undefined, locale?: string): string {
  if (!seconds) return "Unknown";
  return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" }).format(
    new Date(seconds * 1000),
  );
}

export function formatCount(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(n);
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
