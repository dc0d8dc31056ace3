import { describe, expect, it } from "vitest";
import {
  folderDisplayName,
  folderOf,
  formatCount,
  formatDateTime,
  formatShortDate,
  formatSize,
} from "./format";

describe("formatSize", () => {
  it.each([
    [undefined, "0 B"],
    [null, "0 B"],
    [0, "0 B"],
    [1, "1 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [10239, "10.0 KB"], // 9.999 rounds to one decimal
    [52428800, "50 MB"],
    [1099511627776, "1.0 TB"],
    [1125899906842624, "1024 TB"],
  ])("%s bytes → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("dates and counts in a locale", () => {
  // 2025-03-04 15:07:00 in Europe/Berlin (the test zone) is 14:07 UTC.
  const t = Date.UTC(2025, 2, 4, 14, 7) / 1000;
  it.each([
    ["date and time", formatDateTime(t, "en-US"), "Mar 4, 2025, 3:07 PM"],
    ["short date", formatShortDate(t, "en-US"), "Mar 4"],
    ["missing date and time", formatDateTime(null, "en-US"), "Unknown"],
    ["zero date and time", formatDateTime(0, "en-US"), "Unknown"],
    ["missing short date", formatShortDate(undefined, "en-US"), "Unknown"],
    ["grouped count", formatCount(1204, "en-US"), "1,204"],
    ["grouped count, German", formatCount(1204, "de-DE"), "1.204"],
  ])("%s", (_, actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe("folder of a file and folder display names", () => {
  it.each([
    ["/jobs/42/plan.pdf", "/jobs/42"],
    ["C:\\Jobs\\a.dwg", "C:/Jobs"],
    ["plan.pdf", "plan.pdf"],
    ["/plan.pdf", "/plan.pdf"], // nothing remains but the root: the whole path
  ])("folderOf(%s) = %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });

  it.each([
    ["/jobs/42/", "42"],
    ["C:\\Jobs\\Bridge", "Bridge"],
    ["/", "/"],
  ])("folderDisplayName(%s) = %s", (path, name) => {
    expect(folderDisplayName(path)).toBe(name);
  });
});
