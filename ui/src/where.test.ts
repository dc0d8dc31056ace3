import { describe, expect, it } from "vitest";
import { cleanFileName, destinationOf, movedToText, shortenFolderLeft } from "./where";
import type { CleanupSuggestion, FileRecord } from "./types";

const file = (path: string): FileRecord => ({
  id: 1,
  path,
  name: path.split("/").pop() ?? path,
  extension: "",
  size_bytes: 0,
  created_at: null,
  modified_at: null,
  indexed_at: 0,
  source_root: "/o",
});
const card = (over: Partial<CleanupSuggestion>): CleanupSuggestion => ({
  id: "x",
  kind: "k",
  action: "move",
  title: "t",
  reason: "",
  suggested_name: null,
  suggested_folder: null,
  warning: null,
  files: [],
  ...over,
});

describe("folders shortened from the left", () => {
  it.each([
    ["/srv/Office/Job 7", 48, "/srv/Office/Job 7"],
    ["/srv/Office/Jobs/2024/Job 101 Bridge/Drawings/Issued", 34, "…/Job 101 Bridge/Drawings/Issued"],
    ["/srv/Office/Jobs/2024/Job 101 Bridge/Drawings/Issued", 20, "…/Drawings/Issued"],
    ["/a/AVeryLongSingleFolderNameThatDoesNotFit", 12, "…tDoesNotFit"],
    ["C:\\Jobs\\2024\\Bridge\\Drawings", 20, "…\\Bridge\\Drawings"],
  ])("%s in %i characters", (folder, max, shown) => {
    const out = shortenFolderLeft(folder, max);
    expect(out).toBe(shown);
    expect(out.length).toBeLessThanOrEqual(max);
  });
});

describe("where accepting puts a file", () => {
  const f = file("/o/Job 1/Drawings/plan.dwg");
  it.each<[string, Partial<CleanupSuggestion>, ReturnType<typeof destinationOf>]>([
    ["relative folder: beside the file", { suggested_folder: "Archive" }, { kind: "folder", path: "/o/Job 1/Drawings/Archive/plan.dwg" }],
    ["absolute folder as it is", { suggested_folder: " /o/Job 1/Issued/ " }, { kind: "folder", path: "/o/Job 1/Issued/plan.dwg" }],
    ["a move without a folder goes nowhere", { suggested_folder: "  " }, { kind: "none" }],
    ["a move synonym is a move", { action: "Organize", suggested_folder: "Old" }, { kind: "folder", path: "/o/Job 1/Drawings/Old/plan.dwg" }],
    ["rename in place, name cleaned", { action: "rename", suggested_name: "Q3: plan?" }, { kind: "folder", path: "/o/Job 1/Drawings/Q3- plan-" }],
    ["rename without a name", { action: "Rename", suggested_name: "" }, { kind: "none" }],
    ["stash and its synonyms", { action: " Archive " }, { kind: "stash" }],
  ])("%s", (_, over, expected) => {
    expect(destinationOf(card(over), f)).toEqual(expected);
  });

  it("cleans exactly the nine characters", () => {
    expect(cleanFileName(' a"b*c/d:e<f>g?h\\i|j ')).toBe("a-b-c-d-e-f-g-h-i-j");
  });
});

describe("where the change log says a file went", () => {
  it.each([
    ["a stash", "/o/Job/plan.dwg", "/home/a/.local/share/x/Corvina Stash/1700000000-Keep the newest/plan.dwg", "Corvina Stash"],
    ["a move: the new folder", "/o/Job/plan.dwg", "/o/Job/Archive/plan.dwg", "/o/Job/Archive"],
    ["a rename: the new path", "/o/Job/notes.txt", "/o/Job/Site notes", "/o/Job/Site notes"],
    ["a taken name got a number: the new path", "/o/Job/plan.dwg", "/o/Job/Archive/plan (1).dwg", "/o/Job/Archive/plan (1).dwg"],
    ["a long folder, from the left", "/o/Job/plan.dwg", "/srv/Office/Jobs/2024/Job 101 Bridge/Drawings/Superseded/plan.dwg", "…/Job 101 Bridge/Drawings/Superseded"],
  ])("%s", (_, from, to, shown) => {
    expect(movedToText(from, to)).toBe(shown);
  });
});
