import { describe, expect, it } from "vitest";
import { crumbsFrom, distinctNames, folderChoices, isInside, narrowResults, rootOf } from "./folderFilter";
import type { FileRecord, ScanRoot } from "./types";

const collator = new Intl.Collator("en-US", { numeric: true, sensitivity: "base" });

function root(id: number, path: string): ScanRoot {
  return { id, path, added_at: 0 };
}

function at(path: string): FileRecord {
  return {
    id: Math.floor(Math.random() * 1e9),
    path,
    name: path.split("/").pop()!,
    extension: "pdf",
    size_bytes: 1,
    created_at: null,
    modified_at: 1,
    indexed_at: 1,
    source_root: "",
  };
}

const roots = [root(1, "/srv/a/Projects"), root(2, "/home/b/Projects"), root(3, "/srv/a/Projects/J57 Nested")];
const results = [
  at("/srv/a/Projects/J12 Bridge/Drawings/C-101.pdf"),
  at("/srv/a/Projects/J12 Bridge/Reports/geotech.pdf"),
  at("/srv/a/Projects/J12 Bridge/notes.pdf"),
  at("/srv/a/Projects/J57 Nested/plan.pdf"),
  at("/home/b/Projects/Admin/leave.pdf"),
];

describe("folder filter", () => {
  it.each([
    ["/srv/a/Projects/x.pdf", "/srv/a/Projects", true],
    ["/srv/a/Projects", "/srv/a/Projects/", true],
    ["/srv/a/Projects2/x.pdf", "/srv/a/Projects", false],
    ["C:\\Jobs\\a.pdf", "C:/Jobs", true],
  ])("%s inside %s: %s", (path, folder, inside) => {
    expect(isInside(path, folder)).toBe(inside);
  });

  it("the deepest added folder holds a path", () => {
    expect(rootOf("/srv/a/Projects/J57 Nested/plan.pdf", roots)?.id).toBe(3);
    expect(rootOf("/srv/a/Projects/J12 Bridge/notes.pdf", roots)?.id).toBe(1);
    expect(rootOf("/elsewhere/x.pdf", roots)).toBeNull();
  });

  it("folders of the same name show enough of their path to differ", () => {
    const names = distinctNames(["/srv/a/Projects", "/home/b/Projects", "/x/Drawings", "/srv/z/a/Projects"]);
    expect([...names.values()]).toEqual(["srv/a/Projects", "b/Projects", "Drawings", "z/a/Projects"]);
  });

  it("at the top, the added folders that hold results, counted from the results", () => {
    expect(folderChoices(results, roots, "", collator)).toEqual([
      { path: "/srv/a/Projects", name: "a/Projects", count: 3 },
      { path: "/home/b/Projects", name: "b/Projects", count: 1 },
      { path: "/srv/a/Projects/J57 Nested", name: "J57 Nested", count: 1 },
    ]);
  });

  it("a result outside every added folder is offered in its own folder, so every result is reachable", () => {
    const stashed = [...results, at("/home/me/.local/share/Corvina Stash/1797188260-Stash the old tender/old tender.pdf")];
    const choices = folderChoices(stashed, roots, "", collator);
    expect(choices.reduce((n, c) => n + c.count, 0)).toBe(stashed.length);
    expect(choices.find((c) => c.name === "Corvina Stash")).toEqual({
      path: "/home/me/.local/share/Corvina Stash", name: "Corvina Stash", count: 1,
    });
    expect(narrowResults(stashed, "/home/me/.local/share/Corvina Stash").map((f) => f.name)).toEqual(["old tender.pdf"]);
  });

  it("inside a folder, its subfolders that hold results; files directly in it count in none", () => {
    expect(folderChoices(results, roots, "/srv/a/Projects/J12 Bridge", collator)).toEqual([
      { path: "/srv/a/Projects/J12 Bridge/Drawings", name: "Drawings", count: 1 },
      { path: "/srv/a/Projects/J12 Bridge/Reports", name: "Reports", count: 1 },
    ]);
  });

  it("narrowing keeps only results inside the folder, never other files", () => {
    const narrowed = narrowResults(results, "/srv/a/Projects/J12 Bridge");
    expect(narrowed.map((f) => f.name)).toEqual(["C-101.pdf", "geotech.pdf", "notes.pdf"]);
    expect(narrowResults(results, "/srv/a/Projects/J99")).toEqual([]);
    expect(narrowResults(results, "")).toHaveLength(results.length);
  });

  it("the path starts at the added folder's name", () => {
    expect(crumbsFrom("/srv/a/Projects/J12 Bridge/Drawings", roots)).toEqual([
      { name: "a/Projects", path: "/srv/a/Projects" },
      { name: "J12 Bridge", path: "/srv/a/Projects/J12 Bridge" },
      { name: "Drawings", path: "/srv/a/Projects/J12 Bridge/Drawings" },
    ]);
    expect(crumbsFrom("", roots)).toEqual([]);
  });
});
