// Page benchmark: built sizes (gzip), first paint against `corvina serve`, and the time to
// render and to re-sort 500 results in headless chromium. Each figure is printed beside its
// goal, and the first paint also beside a blank page's first paint in the same browser.
// Usage: node e2e/bench.mjs [--corvina PATH] [--runs N]
import { readdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";
import { launchBrowser } from "./browser.mjs";
import { startServe, tempDir } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const corvina = resolve(arg("--corvina", join(repo, "build/corvina")));
const runs = Number(arg("--runs", "7"));
const dist = join(repo, "ui/dist");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const row = (name, value, unit, goal) =>
  console.log(
    `${name.padEnd(34)} ${value.toFixed(1).padStart(8)} ${unit.padEnd(3)}  goal < ${goal} ${unit}  (${(value / goal).toFixed(2)} of the goal)`,
  );

const assets = readdirSync(join(dist, "assets"));
const gz = (ext) =>
  assets.filter((f) => f.endsWith(ext)).reduce((n, f) => n + gzipSync(readFileSync(join(dist, "assets", f))).length, 0) / 1024;
row("script (gzip)", gz(".js"), "KB", 200);
console.log(`${"style sheet (gzip)".padEnd(34)} ${gz(".css").toFixed(1).padStart(8)} KB`);

const dataDir = tempDir("corvina-bench-data-");
const serve = await startServe(corvina, dataDir, { CORVINA_API_BASE_URL: "", OPENAI_API_KEY: "" });
const { browser, close } = await launchBrowser();

async function firstPaint(url, selector) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector(selector);
  const ms = await page.evaluate(
    () =>
      new Promise((done) => {
        const read = () => {
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          if (paint) done(paint.startTime);
          else requestAnimationFrame(read);
        };
        read();
      }),
  );
  await context.close();
  return ms;
}

const blankDir = tempDir("corvina-bench-blank-");
writeFileSync(join(blankDir, "blank.html"), "<!doctype html><title>b</title><h1>Blank</h1>");
const blank = [];
const paint = [];
for (let i = 0; i < runs; i++) {
  blank.push(await firstPaint(pathToFileURL(join(blankDir, "blank.html")).href, "h1"));
  paint.push(await firstPaint(serve.url, "text=Find a file"));
}
row("first paint, Find files", median(paint), "ms", 300);
console.log(`${"first paint, blank page (baseline)".padEnd(34)} ${median(blank).toFixed(1).padStart(8)} ms   page/baseline ${(median(paint) / median(blank)).toFixed(2)}`);

// 500 results: the core's answers to the search are replaced with a synthetic list, so
// only the page's own work is measured.
function fileRecords(n) {
  const exts = ["pdf", "dwg", "xlsx", "docx", "jpg", ""];
  return Array.from({ length: n }, (_, i) => {
    const ext = exts[i % exts.length];
    const name = `Job ${i % 37} drawing rev${i % 13}${ext ? "." + ext : ""}`;
    return {
      id: i + 1,
      path: `/office/Jobs/Job-${i % 37}/sub ${i % 5}/${name}`,
      name,
      extension: ext,
      size_bytes: (i * 7919) % 5_000_000,
      created_at: 1_700_000_000 + i,
      modified_at: i % 9 === 0 ? null : 1_700_000_000 + ((i * 104729) % 9_000_000),
      indexed_at: 1_700_000_000,
      source_root: "/office",
    };
  });
}
const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
const page = await context.newPage();
const canned = {
  list_scan_roots: [{ id: 1, path: "/office", added_at: 1_700_000_000 }],
  scan_for_search: { scanned_files: 500, skipped_files: 0, errors: [] },
  find_files: { files: fileRecords(500), match: "all" },
};
await page.route(/\/api\/(list_scan_roots|scan_for_search|find_files)$/, (route) =>
  route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(canned[route.request().url().split("/").pop()]) }),
);
await page.goto(serve.url);
await page.locator(".chip").waitFor();
await page.getByRole("button", { name: "Find best matches" }).click();
await page.waitForFunction(() => document.querySelectorAll(".results-body .result-row").length === 500);

/** Runs `act` in the page and answers the time until the frame after it has been drawn. */
const timed = (act) =>
  page.evaluate(
    (script) =>
      new Promise((done) => {
        const t0 = performance.now();
        new Function(script)();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
      }),
    act,
  );
const click = (selector) => `document.querySelector(${JSON.stringify(selector)}).click()`;
const render = [];
const resort = [];
for (let i = 0; i < runs; i++) {
  await timed(click(".tabs button:nth-child(2)"));
  render.push(await timed(click(".tabs button:nth-child(1)")));
  resort.push(await timed(click(".head-cell:nth-child(1) .sort-button")));
  resort.push(await timed(click(".head-cell:nth-child(4) .sort-button")));
}
row("render 500 results", median(render), "ms", 50);
row("re-sort 500 results", median(resort), "ms", 50);

await context.close();
await close();
await serve.stop();
rmSync(dataDir, { recursive: true, force: true });
rmSync(blankDir, { recursive: true, force: true });
