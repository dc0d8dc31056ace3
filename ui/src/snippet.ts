// Passages from the text of documents, as the results show them. Pure: no DOM, no core.
import type { FileRecord, InsideMatch } from "./types";

/** A piece of a passage: plain text, marked when it is one of the words searched for. */
export interface PassagePart {
  text: string;
  hit: boolean;
}

const WORD_CHAR = /[\p{L}\p{N}]/u;

/**
 * The passage cut into plain and marked pieces: each whole-word occurrence of one of `words`
 * (any case) is marked. The pieces are text for the page to render as text; nothing in the
 * passage is ever read as markup.
 */
export function passageParts(passage: string, words: readonly string[]): PassagePart[] {
  const wanted = new Set(words.map((word) => word.toLocaleLowerCase()).filter((word) => word !== ""));
  if (wanted.size === 0 || passage === "") return passage === "" ? [] : [{ text: passage, hit: false }];
  const parts: PassagePart[] = [];
  const chars = Array.from(passage);
  let plain = "";
  let at = 0;
  while (at < chars.length) {
    if (!WORD_CHAR.test(chars[at])) {
      plain += chars[at];
      at += 1;
      continue;
    }
    let end = at;
    while (end < chars.length && WORD_CHAR.test(chars[end])) end += 1;
    const word = chars.slice(at, end).join("");
    if (wanted.has(word.toLocaleLowerCase())) {
      if (plain !== "") parts.push({ text: plain, hit: false });
      plain = "";
      parts.push({ text: word, hit: true });
    } else {
      plain += word;
    }
    at = end;
  }
  if (plain !== "") parts.push({ text: plain, hit: false });
  return parts;
}

/** The documents found inside as rows of the results: each file carrying its passage. */
export function insideRecords(inside: readonly InsideMatch[] | undefined): FileRecord[] {
  return (inside ?? []).map(({ file, snippet, page, words }) => ({ ...file, snippet, page, words }));
}

/** "p. 12" under a passage of a document with pages; nothing for a one-page text. */
export function pageLabel(page: number | undefined): string | null {
  return page !== undefined && page > 1 ? `p. ${page}` : null;
}
