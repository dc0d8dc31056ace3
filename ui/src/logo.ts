// The logo drawing (300 × 300) as data, in its two colour-scheme variants. icons/corvina.svg
// is the light variant; a test keeps the two in step.

export const CREAM = "#F7F4EC";
export const INK = "#1C201F";
export const GREEN = "#2E6B5E";

export type Shape =
  | { tag: "circle"; cx: number; cy: number; r: number; fill: string; stroke?: string; strokeWidth?: number }
  | { tag: "polygon"; points: string; fill: string }
  | { tag: "path"; d: string; stroke: string; strokeWidth: number };

export const EYEBROWS = ["50,131 64,101 104,101 104,113 70,113", "145,131 151,117 226,117 220,131"];
export const NOSE = "M126 140 L126 178 C126 200 132 210 148 210 C160 210 168 203 172 192";
export const EYES: [number, number][] = [
  [82, 155],
  [192, 155],
];

export function logoShapes(scheme: "light" | "dark"): Shape[] {
  const light = scheme === "light";
  const feature = light ? GREEN : CREAM;
  const disc: Shape = light
    ? { tag: "circle", cx: 150, cy: 152, r: 134, fill: CREAM, stroke: INK, strokeWidth: 7 }
    : { tag: "circle", cx: 150, cy: 152, r: 134, fill: GREEN };
  return [
    disc,
    ...EYEBROWS.map((points): Shape => ({ tag: "polygon", points, fill: feature })),
    { tag: "path", d: NOSE, stroke: feature, strokeWidth: 12 },
    ...EYES.map(([cx, cy]): Shape => ({ tag: "circle", cx, cy, r: 13, fill: INK })),
  ];
}
