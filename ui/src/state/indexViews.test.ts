import { describe, expect, it } from "vitest";
import type { FileRecord, IndexChanges } from "../types";
import { currentPath, followChanges } from "./indexViews";

const row = (id: number, path: string): FileRecord => ({
  id,
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  extension: "pdf",
  size_bytes: 1,
  created_at: null,
  modified_at: null,
  indexed_at: 0,
  source_root: "/o",
});
const changes = (patch: Partial<IndexChanges>): IndexChanges => ({ cursor: 7, removed_paths: [], renamed: [], ...patch });

describe("shown results follow the index", () => {
  const results = [row(1, "/o/a.pdf"), row(2, "/o/b.pdf"), row(3, "/o/c.pdf")];

  it("marks removed and renamed files in place, keeping order and sort keys", () => {
    const next = followChanges(
      results,
      changes({ removed_paths: ["/o/b.pdf"], renamed: [{ from: "/o/c.pdf", to: "/o/jobs/c rev B.pdf" }] }),
    );
    expect(next.map((f) => f.id)).toEqual([1, 2, 3]);
    expect(next[0]).toBe(results[0]);
    expect(next[1].removed).toBe(true);
    expect(next[2]).toMatchObject({ name: "c.pdf", path: "/o/c.pdf", now: { path: "/o/jobs/c rev B.pdf", name: "c rev B.pdf" } });
    expect(currentPath(next[2])).toBe("/o/jobs/c rev B.pdf");
  });

  it("follows a second rename from the new name, and a removal after a rename", () => {
    const once = followChanges(results, changes({ renamed: [{ from: "/o/a.pdf", to: "/o/a2.pdf" }] }));
    const twice = followChanges(once, changes({ renamed: [{ from: "/o/a2.pdf", to: "/o/a3.pdf" }] }));
    expect(twice[0].now?.path).toBe("/o/a3.pdf");
    const gone = followChanges(twice, changes({ removed_paths: ["/o/a3.pdf"] }));
    expect(gone[0].removed).toBe(true);
  });

  it("answers the same array when nothing concerns the rows shown", () => {
    expect(followChanges(results, changes({}))).toBe(results);
    expect(followChanges(results, changes({ removed_paths: ["/elsewhere.pdf"] }))).toBe(results);
  });
});
