import { describe, expect, it } from "vitest";
import { insideRecords, pageLabel, passageParts } from "./snippet";

describe("passageParts", () => {
  const marked = (passage: string, words: string[]) =>
    passageParts(passage, words)
      .map((part) => (part.hit ? `[${part.text}]` : part.text))
      .join("");

  it.each([
    ["the culvert under Smith Rd", ["culvert"], "the [culvert] under Smith Rd"],
    ["Culvert and CULVERTS", ["culvert"], "[Culvert] and CULVERTS"],
    ["groundwater levels; levels", ["levels", "groundwater"], "[groundwater] [levels]; [levels]"],
    ["Straße is long", ["straße"], "[Straße] is long"],
    ["no words asked", [], "no words asked"],
    ["", ["x"], ""],
  ])("%s with %j", (passage, words, expected) => {
    expect(marked(passage, words)).toBe(expected);
  });

  it("keeps markup in a document as text pieces", () => {
    const parts = passageParts("<script>alert(1)</script> culvert <img onerror=x>", ["culvert"]);
    expect(parts.map((part) => part.text).join("")).toBe("<script>alert(1)</script> culvert <img onerror=x>");
    expect(parts.filter((part) => part.hit).map((part) => part.text)).toEqual(["culvert"]);
  });
});

describe("insideRecords and pageLabel", () => {
  it("carries the passage on the file's row", () => {
    const file = {
      id: 7, path: "/o/a.pdf", name: "a.pdf", extension: "pdf", size_bytes: 1,
      created_at: null, modified_at: 1, indexed_at: 1, source_root: "/o",
    };
    const [row] = insideRecords([{ file, snippet: "the culvert", page: 12, words: ["culvert"] }]);
    expect(row).toMatchObject({ id: 7, snippet: "the culvert", page: 12, words: ["culvert"] });
    expect(insideRecords(undefined)).toEqual([]);
    expect(pageLabel(12)).toBe("p. 12");
    expect(pageLabel(1)).toBeNull();
    expect(pageLabel(undefined)).toBeNull();
  });
});
