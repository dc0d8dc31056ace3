import { describe, expect, it } from "vitest";
import { PreviewMemory, kindLabel, pictureLabel, previewFacts, textNote } from "./preview";
import type { FilePreview } from "./types";

const base: FilePreview = {
  status: "read",
  reason: null,
  thumbnail: null,
  thumbnail_reason: null,
  title: "Culvert inspection report",
  author: "J. Engineer",
  pages: 1204,
  first_lines: "Culvert under Smith Rd",
  path: "/srv/jobs/21045/report.pdf",
  name: "report.pdf",
  extension: "pdf",
  kind: "pdf",
  size_bytes: 1536,
  modified_at: 1_700_000_000,
  created_at: 1_690_000_000,
};

describe("previewFacts", () => {
  it("lists what the file states, in reading order", () => {
    expect(previewFacts(base, "en-US").map((f) => f.label)).toEqual([
      "Title", "Author", "Pages", "Type", "Size", "Modified", "Created",
    ]);
    expect(previewFacts(base, "en-US").find((f) => f.label === "Pages")?.value).toBe("1,204");
    expect(previewFacts(base, "en-US").find((f) => f.label === "Size")?.value).toBe("1.5 KB");
  });

  it.each([
    ["no title, author or pages", { title: null, author: "  ", pages: null }, ["Type", "Size", "Modified", "Created"]],
    ["a title that is only the name", { title: "report.pdf" }, ["Author", "Pages", "Type", "Size", "Modified", "Created"]],
    ["created when modified", { created_at: 1_700_000_000 }, ["Title", "Author", "Pages", "Type", "Size", "Modified"]],
    ["no creation time", { created_at: null }, ["Title", "Author", "Pages", "Type", "Size", "Modified"]],
  ])("leaves out what is missing: %s", (_what, change, labels) => {
    expect(previewFacts({ ...base, ...change }, "en-US").map((f) => f.label)).toEqual(labels);
  });

  it("keeps a file's markup as the words it is", () => {
    const facts = previewFacts({ ...base, title: "<img src=x onerror=alert(1)>" }, "en-US");
    expect(facts[0]).toEqual({ label: "Title", value: "<img src=x onerror=alert(1)>" });
  });
});

describe("labels", () => {
  it.each([
    [{ kind: "pdf", extension: "pdf" }, "PDF document"],
    [{ kind: "image", extension: "JPG" }, "Image (.jpg)"],
    [{ kind: "document", extension: "docx" }, "Document (.docx)"],
    [{ kind: "file", extension: "dwg" }, "File (.dwg)"],
    [{ kind: "file", extension: "" }, "File"],
  ] as const)("kindLabel(%o) is %s", (preview, label) => {
    expect(kindLabel(preview)).toBe(label);
  });

  it("names the picture by what it shows", () => {
    expect(pictureLabel(base)).toBe("First page of report.pdf");
    expect(pictureLabel({ kind: "image", name: "site.jpg" })).toBe("Picture of site.jpg");
  });

  it.each([
    [{ status: "read", reason: null, first_lines: "text" }, null],
    [{ status: "waiting", reason: null, first_lines: null }, "The text inside has not been read yet."],
    [{ status: "could not be read", reason: "the PDF is protected by a password", first_lines: null },
      "The text inside could not be read: the PDF is protected by a password."],
    [{ status: "not a document", reason: null, first_lines: null }, null],
  ] as const)("textNote(%o)", (preview, note) => {
    expect(textNote(preview)).toBe(note);
  });
});

describe("PreviewMemory", () => {
  const file = { path: "/a/plan.pdf", size_bytes: 10, modified_at: 5 };

  it("answers a file as it was fetched, and not once it changed", () => {
    const memory = new PreviewMemory();
    memory.set(file, base);
    expect(memory.get(file)).toBe(base);
    expect(memory.get({ ...file, modified_at: 6 })).toBeUndefined();
    expect(memory.get({ ...file, size_bytes: 11 })).toBeUndefined();
    expect(memory.get({ ...file, path: "/a/plan2.pdf" })).toBeUndefined();
  });

  it("keeps the most recently used within its limit", () => {
    const memory = new PreviewMemory(2);
    const a = { ...file, path: "/a" };
    const b = { ...file, path: "/b" };
    const c = { ...file, path: "/c" };
    memory.set(a, base);
    memory.set(b, base);
    memory.get(a); // a is used again: b is now the oldest
    memory.set(c, base);
    expect(memory.size).toBe(2);
    expect(memory.get(a)).toBe(base);
    expect(memory.get(b)).toBeUndefined();
    expect(memory.get(c)).toBe(base);
  });
});
