import { describe, expect, it } from "vitest";
import type { FileRecord } from "./types";
import {
  EMPTY_FORM,
  INITIAL_SORT,
  breadcrumbs,
  buildBaseRequest,
  composeAiText,
  endOfDay,
  fileTime,
  fileTypeButtonLabel,
  foldInterpretation,
  interpretationNote,
  makeCollator,
  mergeFileTypes,
  nextSort,
  resultsHeading,
  searchNotice,
  sortResults,
  startOfDay,
  unreadableFoldersLine,
  type SearchForm,
  type SortState,
} from "./search";

const COMMON_SORTED = ["csv", "doc", "docx", "dwg", "dxf", "jpg", "pdf", "png", "rvt", "txt", "xls", "xlsx"];

describe("merged file types", () => {
  it.each([
    ["empty index", [], COMMON_SORTED],
    ["messy duplicate of a common type", [" .PDF ", "pdf"], COMMON_SORTED],
    ["new types sorted by code unit", ["zip", "IFC", "", " . "], [...COMMON_SORTED, "ifc", "zip"].sort()],
  ])("%s", (_, fromIndex, expected) => {
    expect(mergeFileTypes(fromIndex)).toEqual(expected);
  });

  it.each([
    [[], "Any file type"],
    [["pdf"], ".pdf"],
    [["pdf", "dwg", "xlsx"], ".pdf, .dwg, .xlsx"],
    [["pdf", "dwg", "xlsx", "csv"], "4 file types selected"],
  ])("button label for %j", (selected, label) => {
    expect(fileTypeButtonLabel(selected)).toBe(label);
  });
});

const form = (over: Partial<SearchForm>): SearchForm => ({ ...EMPTY_FORM, ...over });

describe("custom range days in local time (Europe/Berlin)", () => {
  it.each([
    ["an ordinary day", "2025-03-04", Date.UTC(2025, 2, 3, 23), Date.UTC(2025, 2, 4, 22, 59, 59)],
    // 30 March 2025 has 23 hours: clocks jump from 02:00 to 03:00 (+1 → +2).
    ["the spring change", "2025-03-30", Date.UTC(2025, 2, 29, 23), Date.UTC(2025, 2, 30, 21, 59, 59)],
    // 26 October 2025 has 25 hours.
    ["the autumn change", "2025-10-26", Date.UTC(2025, 9, 25, 22), Date.UTC(2025, 9, 26, 22, 59, 59)],
  ])("%s", (_, day, from, to) => {
    expect(startOfDay(day)).toBe(from / 1000);
    expect(endOfDay(day)).toBe(to / 1000);
  });

  it("rejects a text that is not a day", () => {
    expect(startOfDay("")).toBeNull();
    expect(endOfDay("04/03/2025")).toBeNull();
  });
});

describe("base request", () => {
  it("keeps typed text as typed, types in ticking order, limit 120", () => {
    expect(
      buildBaseRequest(form({ keywords: " wall ", description: "x", fileTypes: ["pdf", "dwg"] }), "/jobs"),
    ).toEqual({
      keywords: " wall ",
      description: "x",
      extensions: ["pdf", "dwg"],
      folder_path: "/jobs",
      limit: 120,
    });
  });

  it.each([
    ["custom range, no dates", form({ timePreset: "custom range" }), {}],
    [
      "custom range, both dates",
      form({ timePreset: "custom range", fromDate: "2025-03-04", toDate: "2025-03-04" }),
      { date_from: Date.UTC(2025, 2, 3, 23) / 1000, date_to: Date.UTC(2025, 2, 4, 22, 59, 59) / 1000 },
    ],
    ["dates kept but not sent with another preset", form({ timePreset: "today", fromDate: "2025-03-04" }), {}],
  ])("%s", (_, f, dates) => {
    const request = buildBaseRequest(f, "");
    expect({ date_from: request.date_from, date_to: request.date_to }).toEqual({
      date_from: undefined,
      date_to: undefined,
      ...dates,
    });
    expect("date_from" in request).toBe("date_from" in dates);
    expect(request.rough_time).toBe(f.timePreset || undefined);
  });
});

describe("AI text", () => {
  it.each([
    ["both blank", "  ", "\n", null],
    ["only a description", "", "  drainage sheet ", "Description: drainage sheet"],
    ["both", " wall ", "from May", "Keywords: wall\nDescription: from May"],
  ])("%s", (_, keywords, description, text) => {
    expect(composeAiText(keywords, description)).toBe(text);
  });
});

describe("folding the interpretation", () => {
  const typed = form({ keywords: "wall", description: "drainage sheet" });
  const cases = [
    {
      name: "AI keywords replace the typed text and empty the description",
      form: typed,
      answer: { keywords: " retaining wall ", extensions: [], rough_time: null },
      expect: { keywords: "retaining wall", description: "", extensions: [] },
      outcome: "interpreted",
    },
    {
      name: "only extensions: the typed text stays",
      form: typed,
      answer: { keywords: null, extensions: ["xlsx", ""], rough_time: null },
      expect: { keywords: "wall", description: "drainage sheet", extensions: ["xlsx"] },
      outcome: "interpreted",
    },
    {
      name: "the user's types and time preset win",
      form: form({ keywords: "wall", fileTypes: ["pdf"], timePreset: "today" }),
      answer: { keywords: "", extensions: ["dwg"], rough_time: "last week" },
      expect: { keywords: "wall", description: "", extensions: ["pdf"], rough_time: "today" },
      outcome: "interpreted",
    },
    {
      name: "AI time used when no preset is chosen",
      form: typed,
      answer: { keywords: null, extensions: [], rough_time: " yesterday " },
      expect: { keywords: "wall", description: "drainage sheet", extensions: [], rough_time: "yesterday" },
      outcome: "interpreted",
    },
    {
      name: "an empty answer is unavailable",
      form: typed,
      answer: { keywords: "  ", extensions: [""], rough_time: "" },
      expect: { keywords: "wall", description: "drainage sheet", extensions: [] },
      outcome: "unavailable",
    },
  ];
  it.each(cases)("$name", (c) => {
    const base = buildBaseRequest(c.form, "/jobs");
    const { request, outcome } = foldInterpretation(base, c.form, c.answer);
    expect(request).toEqual({ ...base, ...c.expect });
    // "Any time" with no AI time sends no time: the words of the search decide.
    expect("rough_time" in request).toBe("rough_time" in c.expect);
    expect(outcome).toBe(c.outcome);
  });

  it.each([
    ["interpreted", "AI interpreted the search details."],
    ["unavailable", "AI assistance is temporarily unavailable, so Corvina used local search rules."],
    ["not needed", null],
  ] as const)("note for %s", (outcome, note) => {
    expect(interpretationNote(outcome)).toBe(note);
  });
});

describe("breadcrumbs", () => {
  it.each([
    ["/jobs/42/drawings", [["jobs", "/jobs"], ["42", "/jobs/42"], ["drawings", "/jobs/42/drawings"]]],
    ["//srv//share/", [["srv", "/srv"], ["share", "/srv/share"]]],
    ["C:\\Jobs\\Bridge", [["C:", "C:"], ["Jobs", "C:\\Jobs"], ["Bridge", "C:\\Jobs\\Bridge"]]],
    ["/mnt/C\\odd", [["mnt", "\\mnt"], ["C", "\\mnt\\C"], ["odd", "\\mnt\\C\\odd"]]],
    ["/", []],
  ])("%s", (path, crumbs) => {
    expect(breadcrumbs(path).map((c) => [c.name, c.path])).toEqual(crumbs);
  });
});

function file(name: string, over: Partial<FileRecord> = {}): FileRecord {
  return {
    id: Math.floor(Math.random() * 1e9),
    path: `/jobs/${name}`,
    name,
    extension: name.includes(".") ? name.split(".").pop()!.toLowerCase() : "",
    size_bytes: 100,
    created_at: null,
    modified_at: 1000,
    indexed_at: 0,
    source_root: "/jobs",
    ...over,
  };
}

describe("results sorting", () => {
  const collator = makeCollator("en-US");
  const names = (files: FileRecord[], sort: SortState) =>
    sortResults(files, sort, collator).map((f) => f.name);

  it.each([
    ["names with digit runs", ["plan 10.pdf", "Plan 9.pdf", "plan 1.pdf"], { column: "name", direction: "asc" }, ["plan 1.pdf", "Plan 9.pdf", "plan 10.pdf"]],
    ["accents and case ignored, ties by name", ["Éa.pdf", "ea.pdf"], { column: "name", direction: "desc" }, ["Éa.pdf", "ea.pdf"]],
    ["type, no extension is 'file'", ["b.pdf", "a", "c.dwg"], { column: "type", direction: "asc" }, ["c.dwg", "a", "b.pdf"]],
  ] as const)("%s", (_, input, sort, expected) => {
    expect(names(input.map((n) => file(n)), sort)).toEqual(expected);
  });

  it("ties in size list names ascending in either direction", () => {
    const files = [file("c.pdf", { size_bytes: 5 }), file("a.pdf", { size_bytes: 5 }), file("b.pdf", { size_bytes: 9 })];
    expect(names(files, { column: "size", direction: "desc" })).toEqual(["b.pdf", "a.pdf", "c.pdf"]);
    expect(names(files, { column: "size", direction: "asc" })).toEqual(["a.pdf", "c.pdf", "b.pdf"]);
  });

  it("modified falls back to created, then 0", () => {
    const files = [
      file("none.pdf", { modified_at: null, created_at: null }),
      file("created.pdf", { modified_at: null, created_at: 5000 }),
      file("modified.pdf", { modified_at: 3000, created_at: 9000 }),
    ];
    expect(names(files, { column: "modified", direction: "desc" })).toEqual(["created.pdf", "modified.pdf", "none.pdf"]);
  });

  it("the indexing time never stands in for the file's own time", () => {
    const seen = file("seen-today.pdf", { modified_at: null, created_at: null, indexed_at: 9_000_000 });
    const saved = file("saved.pdf", { modified_at: 1000, indexed_at: 2000 });
    expect(fileTime(seen)).toBe(0);
    expect(fileTime(saved)).toBe(1000);
    expect(names([seen, saved], { column: "modified", direction: "desc" })).toEqual(["saved.pdf", "seen-today.pdf"]);
  });

  it("location compares the folder, not the file", () => {
    const files = [file("a.pdf", { path: "/z/a.pdf" }), file("b.pdf", { path: "/Y/b.pdf" })];
    expect(names(files, { column: "location", direction: "asc" })).toEqual(["b.pdf", "a.pdf"]);
  });

  it("best match keeps the core's order, and newest first is one click away", () => {
    const files = [file("b.pdf", { modified_at: 1 }), file("c.pdf", { modified_at: 3 }), file("a.pdf", { modified_at: 2 })];
    expect(INITIAL_SORT).toEqual({ column: "best", direction: "desc" });
    expect(names(files, INITIAL_SORT)).toEqual(["b.pdf", "c.pdf", "a.pdf"]);
    expect(names(files, nextSort(INITIAL_SORT, "modified"))).toEqual(["c.pdf", "a.pdf", "b.pdf"]);
  });

  it.each([
    [{ column: "best", direction: "desc" }, "name", { column: "name", direction: "asc" }],
    [{ column: "modified", direction: "desc" }, "modified", { column: "modified", direction: "asc" }],
    [{ column: "modified", direction: "desc" }, "size", { column: "size", direction: "desc" }],
    [{ column: "size", direction: "asc" }, "name", { column: "name", direction: "asc" }],
    [{ column: "name", direction: "asc" }, "location", { column: "location", direction: "asc" }],
    [{ column: "name", direction: "asc" }, "modified", { column: "modified", direction: "desc" }],
  ] as const)("from %j clicking %s", (current, column, next) => {
    expect(nextSort(current, column)).toEqual(next);
  });
});

describe("what a search says about its answer", () => {
  const NOTE = "AI assistance is temporarily unavailable, so Corvina used local search rules.";
  it.each([
    ["all, clean", "all", 1234, null, true, "success", "Found 1,234 likely matches."],
    ["one match is singular", "all", 1, null, true, "success", "Found 1 likely match."],
    ["all, a folder could not be read", "all", 3, null, false, "warning", "Found 3 likely matches."],
    ["all with the AI note is still a success", "all", 3, NOTE, true, "success", `Found 3 likely matches. ${NOTE}`],
    ["close is never a success", "close", 7, null, true, "info", "No file has all of these words. 7 close matches."],
    ["one close match, with the note", "close", 1, NOTE, true, "info", `No file has all of these words. 1 close match. ${NOTE}`],
    ["none", "none", 120, null, true, "info", "No file matches these words. These are the newest files."],
    ["none, a folder could not be read", "none", 4, null, false, "warning", "No file matches these words. These are the newest files."],
    ["nothing at all", "none", 0, null, true, "info", "No matching files found yet. Try fewer search details."],
    ["nothing, with the note", "all", 0, NOTE, true, "info", `No matching files found yet. Try fewer search details. ${NOTE}`],
  ] as const)("%s", (_, match, count, note, scanClean, kind, text) => {
    expect(searchNotice(match, count, note, scanClean)).toEqual({ kind, text });
  });

  it.each([
    ["all", "Best matches"],
    ["close", "Close matches"],
    ["none", "Newest files"],
  ] as const)("the table of %s is headed %s", (match, heading) => {
    expect(resultsHeading(match)).toBe(heading);
  });
});

describe("folders a search could not open", () => {
  const denied = (path: string) => `IO error for operation on ${path}: Permission denied (os error 13)`;
  it.each([
    ["none", [], null],
    ["other errors are left to the scan details", ["Folder no longer exists: /x", "IO error for operation on /y: Input/output error (os error 5)"], null],
    ["one", [denied("/srv/Office/08 Private HR")], 'Corvina cannot open "08 Private HR" (permission denied); its files are not searched.'],
    ["several", [denied("/a/HR"), denied("/a/Pay"), denied("/a/Legal")], 'Corvina cannot open "HR" and 2 other folders (permission denied); their files are not searched.'],
  ] as const)("%s", (_, errors, line) => {
    expect(unreadableFoldersLine(errors)).toBe(line);
  });
});
