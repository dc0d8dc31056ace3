// The Logo component draws from logo.ts; icons/corvina.svg is the packaging's source. Both
// must be the same drawing: same shapes in the same order, coordinates and colours.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { CREAM, GREEN, INK, logoShapes, type Shape } from "./logo";

const svgPath = fileURLToPath(new URL("../../icons/corvina.svg", import.meta.url));

function attributes(tag: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of tag.matchAll(/([a-z-]+)="([^"]*)"/g)) out[m[1]] = m[2];
  return out;
}

function shapesOfSvg(text: string): Shape[] {
  const shapes: Shape[] = [];
  for (const m of text.matchAll(/<(circle|polygon|path)\b([^>]*)\/>/g)) {
    const a = attributes(m[2]);
    if (m[1] === "circle") {
      shapes.push({
        tag: "circle",
        cx: Number(a.cx),
        cy: Number(a.cy),
        r: Number(a.r),
        fill: a.fill,
        ...(a.stroke ? { stroke: a.stroke, strokeWidth: Number(a["stroke-width"]) } : {}),
      });
    } else if (m[1] === "polygon") {
      shapes.push({ tag: "polygon", points: a.points, fill: a.fill });
    } else {
      expect(a.fill).toBe("none");
      expect(a["stroke-linecap"]).toBe("round");
      shapes.push({ tag: "path", d: a.d, stroke: a.stroke, strokeWidth: Number(a["stroke-width"]) });
    }
  }
  return shapes;
}

describe("logo", () => {
  it("the light variant is icons/corvina.svg", () => {
    const svg = readFileSync(svgPath, "utf8");
    expect(svg).toContain('viewBox="0 0 300 300"');
    expect(logoShapes("light")).toEqual(shapesOfSvg(svg));
  });

  it("the dark variant: green disc without outline, cream features, near-black eyes", () => {
    const light = logoShapes("light");
    const dark = logoShapes("dark");
    expect(dark[0]).toEqual({ tag: "circle", cx: 150, cy: 152, r: 134, fill: GREEN });
    const recolour = (s: Shape): Shape =>
      s.tag === "polygon" ? { ...s, fill: CREAM } : s.tag === "path" ? { ...s, stroke: CREAM } : s;
    expect(dark.slice(1)).toEqual(light.slice(1).map(recolour));
    expect(dark.filter((s) => s.tag === "circle" && s.r === 13).map((s) => s.tag === "circle" && s.fill)).toEqual([INK, INK]);
  });
});
