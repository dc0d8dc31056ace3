import { describe, expect, it } from "vitest";
import type { CleanupSuggestion, FileRecord } from "./types";
import {
  actionLabel,
  checkAccept,
  dropEdit,
  editedSuggestion,
  fieldValue,
  fileCountText,
  fileDate,
  generationFailureNotice,
  moreFilesText,
  recordEdit,
  scanErrorsTitle,
  shownFiles,
  stashConfirmation,
  type EditStore,
} from "./organize";

const BUSY =
  "Corvina AI is busy or has reached its usage limit, so organization suggestions are not available right now.";
const DOWN =
  "Corvina AI is temporarily unavailable, so organization suggestions are not available right now.";
const OTHER = "Corvina AI could not generate organization suggestions right now.";

const coded = (message: string, code?: string) => Object.assign(new Error(message), code ? { code } : {});

describe("failure to notice, by the code the core sent", () => {
  it.each([
    ["rate limited, whatever the text says", coded("AI request failed with 429 Too Many Requests: not available", "ai_rate_limited"), BUSY],
    ["unavailable", coded("AI assistance is not available right now.", "ai_unavailable"), DOWN],
    ["no code: the text is not read", coded("AI request failed with 429 Too Many Requests: not available"), OTHER],
    ["an unknown code", coded("Corvina AI is NOT CONFIGURED", "something_else"), OTHER],
    ["a plain string", "AI assistance is not available right now.", OTHER],
    ["nothing", undefined, OTHER],
  ])("%s", (_, failure, notice) => {
    expect(generationFailureNotice(failure)).toBe(notice);
  });
});

function suggestion(over: Partial<CleanupSuggestion>): CleanupSuggestion {
  return {
    id: "s1",
    kind: "Similar files",
    action: "move",
    title: "Group bridge files",
    reason: "They belong together",
    suggested_name: null,
    suggested_folder: null,
    warning: null,
    files: [],
    ...over,
  };
}

describe("edit store", () => {
  const both = suggestion({ suggested_name: "plan.pdf", suggested_folder: "/jobs/bridge" });

  it("a field shows the suggestion's value until typed in, then the edit, even when empty", () => {
    let store: EditStore = {};
    expect(fieldValue(both, store, "name")).toBe("plan.pdf");
    store = recordEdit(store, "s1", "name", "");
    expect(fieldValue(both, store, "name")).toBe("");
    expect(fieldValue(both, store, "folder")).toBe("/jobs/bridge");
  });

  it.each([
    ["no edits", {}, "plan.pdf", "/jobs/bridge"],
    ["name cleared to empty sends the own name", { s1: { name: "" } }, "plan.pdf", "/jobs/bridge"],
    ["only the name edited keeps the folder", { s1: { name: "deck.pdf" } }, "deck.pdf", "/jobs/bridge"],
    ["both edited", { s1: { name: "a", folder: "/b" } }, "a", "/b"],
    ["another suggestion's edit is ignored", { s2: { name: "x" } }, "plan.pdf", "/jobs/bridge"],
  ])("%s", (_, store, name, folder) => {
    const sent = editedSuggestion(both, store as EditStore);
    expect([sent.suggested_name, sent.suggested_folder]).toEqual([name, folder]);
    expect({ ...sent, suggested_name: null, suggested_folder: null }).toEqual({
      ...both,
      suggested_name: null,
      suggested_folder: null,
    });
  });

  it("dropping a suggestion's edits leaves the others", () => {
    const store = recordEdit(recordEdit({}, "a", "name", "x"), "b", "folder", "y");
    expect(dropEdit(store, "a")).toEqual({ b: { folder: "y" } });
  });
});

describe("accept checks", () => {
  it.each([
    ["rename without a name", suggestion({ action: "rename", suggested_name: null }), { ok: false, notice: "Add a name idea before accepting this rename suggestion." }],
    ["rename with a blank name", suggestion({ action: "rename", suggested_name: "  " }), { ok: false, notice: "Add a name idea before accepting this rename suggestion." }],
    ["move without a folder", suggestion({ action: "move", suggested_folder: " " }), { ok: false, notice: "Add a folder idea before accepting this move suggestion." }],
    ["move with a folder", suggestion({ action: "move", suggested_folder: "/x" }), { ok: true, confirmStash: false }],
    ["stash asks first", suggestion({ action: "stash" }), { ok: true, confirmStash: true }],
  ])("%s", (_, s, result) => {
    expect(checkAccept(s)).toEqual(result);
  });
});

describe("labels", () => {
  it.each([
    [actionLabel("stash"), "Stash"],
    [actionLabel("rename"), "Rename"],
    [actionLabel("move"), "Move"],
    [actionLabel("group"), "Move"],
    [fileCountText(0), "0 files"],
    [fileCountText(1), "1 file"],
    [fileCountText(2), "2 files"],
    [scanErrorsTitle(1), "1 folder or file could not be read"],
    [scanErrorsTitle(3), "3 folders or files could not be read"],
  ])("%s", (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

function file(path: string): FileRecord {
  return {
    id: 1,
    path,
    name: path.slice(path.lastIndexOf("/") + 1),
    extension: "pdf",
    size_bytes: 10,
    created_at: null,
    modified_at: 1700000000,
    indexed_at: 1700000000,
    source_root: "/jobs",
  };
}

describe("every file a card moves", () => {
  const files = Array.from({ length: 9 }, (_, i) => file(`/jobs/Bridge/Drawings/plan ${i}.pdf`));

  it("shows the first four and holds the rest behind one control, all once expanded", () => {
    expect(shownFiles(files, false)).toEqual({ shown: files.slice(0, 4), hidden: 5 });
    expect(shownFiles(files, true)).toEqual({ shown: files, hidden: 0 });
    expect(shownFiles(files.slice(0, 4), false)).toEqual({ shown: files.slice(0, 4), hidden: 0 });
    expect(moreFilesText(5)).toBe("Show 5 more files");
    expect(moreFilesText(1)).toBe("Show 1 more file");
  });

  const STASH =
    "Corvina will move these files to a recoverable Corvina Stash folder. They will not be permanently deleted. Continue?";
  it.each([
    ["one folder", files.slice(0, 8), `8 files from “Drawings” will go to the Corvina Stash folder. ${STASH}`],
    ["one file", files.slice(0, 1), `1 file from “Drawings” will go to the Corvina Stash folder. ${STASH}`],
    ["several folders", [files[0], file("/jobs/Road/old.pdf"), file("/jobs/Road/older.pdf")],
      `3 files from 2 folders will go to the Corvina Stash folder. ${STASH}`],
  ])("the stash confirmation counts them: %s", (_, listed, text) => {
    expect(stashConfirmation(suggestion({ action: "stash", files: listed }))).toBe(text);
  });

  it("dates show their year; a missing one says so", () => {
    expect(fileDate(Date.UTC(2019, 2, 4, 12) / 1000, "en-US")).toBe("Mar 4, 2019");
    expect(fileDate(null, "en-US")).toBe("Date unknown");
    expect(fileDate(0, "en-US")).toBe("Date unknown");
  });
});
