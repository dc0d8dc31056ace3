// The page's search on a large watched office: the time from a click on "Find best matches"
// to the rows painted, against `corvina serve` on an index the caller filled, and the same
// click with the core's answers given back at once (the page's own share) as the baseline.
// Usage: node e2e/search_bench.mjs --corvina PATH --data DIR --runs N --words "a,b,c"
import { launchBrowser } from "./browser.mjs";
import { startServe } from "./harness.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const corvina = arg("--corvina", "build/corvina");
const dataDir = arg("--data", null);
const runs = Number(arg("--runs", "7"));
const words = arg("--words", "drainage report,culvert,pile layout,survey plan").split(",");
if (!dataDir) throw new Error("--data DIR: the data folder of an index filled beforehand");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const serve = await startServe(corvina, dataDir, { CORVINA_API_BASE_URL: "", OPENAI_API_KEY: "" });
const { browser, close } = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
const page = await context.newPage();
const calls = [];
const spans = [];
page.on("request", (request) => {
  const match = /\/api\/([a-z_]+)$/.exec(request.url());
  if (match) calls.push(match[1]);
});
page.on("requestfinished", (request) => {
  const match = /\/api\/([a-z_]+)$/.exec(request.url());
  const timing = request.timing();
  if (match) spans.push(`${match[1]} ${(timing.responseEnd).toFixed(0)} ms`);
});
await page.goto(serve.url);
await page.locator(".chip").first().waitFor();
// The background index reads the office and sets its watches before it says so.
const started = Date.now();
await page.getByText("Watching for changes").first().waitFor({ timeout: 600_000 });
console.log(`watching after ${((Date.now() - started) / 1000).toFixed(1)} s`);

/** The time from the click to the frame after the search's rows are on screen. */
const clickToRows = () =>
  page.evaluate(
    () =>
      new Promise((done) => {
        const t0 = performance.now();
        let busy = false;
        const observer = new MutationObserver(() => {
          if (document.querySelector(".inline-status") !== null) {
            busy = true;
          } else if (busy) {
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          }
        });
        observer.observe(document.querySelector("main"), { childList: true, subtree: true });
        document.querySelector("form button[type=submit]").click();
      }),
  );

/** Types `text` and lets the search that follows typing settle, so the click stands alone. */
const typeWords = async (text) => {
  await page.getByLabel("Keywords").fill(text);
  await page.waitForTimeout(1500);
};

const live = [];
let walks = 0;
const answers = new Map();
page.on("response", async (response) => {
  if (response.url().endsWith("/api/find_files") || response.url().endsWith("/api/scan_for_search")) {
    try {
      answers.set(response.url().split("/").pop(), await response.text());
    } catch {
      // a response the page navigated away from
    }
  }
});
for (let i = 0; i < runs; i++) {
  await typeWords(words[i % words.length]);
  const before = calls.length;
  const from = spans.length;
  live.push(await clickToRows());
  if (process.env.SEARCH_BENCH_CALLS) console.log(spans.slice(from).join(", "));
  walks += calls.slice(before).filter((cmd) => cmd === "scan_for_search").length;
}
const shown = await page.locator(".results-body .result-row").count();

// The baseline: the same clicks, the core's last answers given back without asking it.
await page.route(/\/api\/(scan_for_search|find_files)$/, (route) =>
  route.fulfill({
    status: 200,
    contentType: "application/json",
    body: answers.get(route.request().url().split("/").pop()) ?? "{}",
  }),
);
const floor = [];
for (let i = 0; i < runs; i++) floor.push(await clickToRows());

const line = (name, value) => console.log(`${name.padEnd(44)} ${value.toFixed(1).padStart(8)} ms`);
line("click to rows painted (median)", median(live));
line("click to rows painted (worst)", Math.max(...live));
line("baseline: the same click, answers given back", median(floor));
console.log(
  `ratio ${(median(live) / median(floor)).toFixed(2)}; ${shown} rows shown; ` +
    `walks before the search: ${walks} of ${runs} clicks; goal median <= 150 ms: ` +
    (median(live) <= 150 ? "met" : "MISSED"),
);
await context.close();
await close();
await serve.stop();
