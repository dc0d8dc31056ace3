// The end-to-end journey: the built page in Debian's chromium against the real core
// (`corvina serve`), a real folder tree and a loopback AI service. Screenshots go to
// build/screenshots. Usage: node e2e/run.mjs [--corvina PATH] [--screenshots DIR]
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { NASTY_NAME, createSteps, journeyOptions, makeOfficeTree, makePdf, makePng, startAiServer, startServe, tempDir } from "./harness.mjs";

const { repo, corvina, holdRead, shots } = journeyOptions();
const dist = join(repo, "ui/dist");

const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const { step, failed, finish } = createSteps();

// ---- the built page: one script, one style sheet, nothing inline ----
await step("built page has one script, one style sheet, its fonts preloaded and nothing inline", async () => {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>Corvina<\/title>/);
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1, "one script");
  assert.match(scripts[0][1], /\bsrc="\.\/assets\/[^"]+\.js"/);
  assert.equal(scripts[0][2].trim(), "", "the script has no inline text");
  const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
  assert.equal(sheets.length, 1, "one style sheet");
  assert.doesNotMatch(html, /<style\b/);
  assert.doesNotMatch(html, /\sstyle=/);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html, /type="module"/, "a file page cannot load module scripts");
  // Only the font preloads ask for CORS (a font is always fetched so); the script and the
  // style sheet must load from a plain file too.
  const preloads = [...html.matchAll(/<link\b[^>]*rel="preload"[^>]*>/g)].map((m) => m[0]);
  assert.ok(preloads.length > 0, "the first view's fonts are preloaded");
  for (const link of preloads) {
    assert.match(link, /\bas="font"/);
    assert.match(link, /\bhref="\.\/assets\/[^"]+\.woff2"/);
  }
  const others = html.replace(/<link\b[^>]*rel="preload"[^>]*>/g, "");
  assert.doesNotMatch(others, /crossorigin/, "a file page cannot load the script or style sheet with CORS");
  for (const m of html.matchAll(/(?:src|href)="\.\/([^"]+)"/g)) assert.ok(existsSync(join(dist, m[1])), m[1]);
});

// Until the core has its serve mode there is nothing to drive: report a skip, not a pass.
const SKIP = 77;
const help = spawnSync(corvina, ["--help"], { encoding: "utf8" });
if (!/^\s+serve\b/m.test(help.stdout ?? "")) {
  console.log(`skip: ${corvina} has no serve mode`);
  process.exit(failed() ? 1 : SKIP);
}

const ai = await startAiServer();
const dataDir = tempDir("corvina-e2e-data-");
const treeRoot = makeOfficeTree(join(tempDir("corvina-e2e-tree-"), "Office"));
const goneRoot = tempDir("corvina-e2e-gone-");
// A stand-in xdg-open first on PATH records what "Reveal in folder" asks the desktop to show.
const stubBin = tempDir("corvina-e2e-bin-");
const revealLog = join(stubBin, "reveal.log");
writeFileSync(join(stubBin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${revealLog}'\n`, { mode: 0o755 });
// open_file, without a desktop portal, hands the file to `gio open`: this stand-in records it.
const openLog = join(stubBin, "open.log");
writeFileSync(join(stubBin, "gio"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openLog}'\n`, { mode: 0o755 });
/** The lines `gio open` was given so far. */
const opened = () => (existsSync(openLog) ? readFileSync(openLog, "utf8").split("\n").filter(Boolean) : []);
const serve = await startServe(corvina, dataDir, {
  PATH: `${stubBin}:${process.env.PATH}`,
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/corvina-e2e-bus",
  CORVINA_API_BASE_URL: "",
  OPENAI_BASE_URL: ai.url,
  OPENAI_API_KEY: "e2e-key",
  OPENAI_MODEL: "e2e-model",
});
const { browser, close } = await launchBrowser();

// What the page asks on its own clocks (the index's status, the changes to shown rows), beside
// whatever a step does: a step that counts its own calls leaves these out.
const BACKGROUND_POLLS = new Set(["index_status", "index_changes"]);

/** A page under the window's content policy, recording core calls, alerts and violations. */
async function openPage(viewport, { clock = false } = {}) {
  const context = await browser.newContext({ viewport, locale: "en-US", timezoneId: "Europe/Berlin" });
  const page = await context.newPage();
  const record = { calls: [], dialogs: [], errors: [], csp: [], statuses: [] };
  page.on("request", (r) => {
    const m = /\/api\/([a-z_]+)$/.exec(r.url());
    if (m) record.calls.push({ cmd: m[1], body: r.postDataJSON() });
  });
  // What the index said of itself, in order: a search skips its walk when it said current.
  page.on("response", async (r) => {
    if (!/\/api\/index_status$/.test(r.url())) return;
    record.statuses.push(await r.json().catch(() => null));
  });
  page.on("dialog", (d) => {
    record.dialogs.push(d.message());
    void d.dismiss();
  });
  page.on("pageerror", (e) => record.errors.push(e.message));
  await page.exposeBinding("__cspViolation", (_, text) => record.csp.push(text));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__cspViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.route(`${serve.origin}/`, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": CSP } });
  });
  if (clock) await page.clock.install();
  await page.goto(serve.url);
  return { page, context, record };
}

const notice = (page) => page.locator(".notice");
async function expectNotice(page, text, kind) {
  await page.locator(".notice", { hasText: text }).waitFor({ timeout: 15000 });
  if (kind) assert.match(await notice(page).getAttribute("class"), new RegExp(`notice-${kind}`));
}
/** What adding or removing a folder said, beside the Add folder button. */
async function expectFolderNote(page, text, kind) {
  const note = page.locator(".folder-note", { hasText: text });
  await note.waitFor({ timeout: 15000 });
  if (kind) assert.match(await note.getAttribute("class"), new RegExp(`folder-note-${kind}`));
}
/** What a search said: beside its results (or under the search button), never in the bar. */
const outcome = (page) => page.locator(".outcome");
async function expectOutcome(page, text, kind) {
  await page.locator(".outcome", { hasText: text }).waitFor({ timeout: 15000 });
  if (kind) assert.match(await outcome(page).getAttribute("class"), new RegExp(`outcome-${kind}`));
}
/** What an action on a row said, on that row. */
async function expectRowFeedback(page, rowName, text, kind) {
  const feedback = page.getByRole("row", { name: rowName }).locator(".row-feedback", { hasText: text });
  await feedback.waitFor({ timeout: 15000 });
  if (kind) assert.match(await feedback.getAttribute("class"), new RegExp(`row-feedback-${kind}`));
  return feedback;
}
const button = (page, name) => page.getByRole("button", { name, exact: true });
/** Presses "Find best matches" and waits until that search has stored its answer. */
async function search(page, record) {
  const before = record.calls.filter((c) => c.cmd === "find_files").length;
  await page.getByRole("button", { name: "Find best matches" }).click();
  await page.waitForFunction(
    () => !document.querySelector(".inline-status") && !!document.querySelector(".outcome"),
  );
  assert.ok(record.calls.filter((c) => c.cmd === "find_files").length > before, "a search ran");
}
const rowNames = (page) => page.locator(".results-body .cell-name").allTextContents();

async function axe(page, label) {
  // Evaluated through the debugging protocol, which the page's content policy does not govern.
  await page.evaluate(readFileSync(join(repo, "ui/node_modules/axe-core/axe.min.js"), "utf8"));
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 4) }));
  });
  const serious = result.filter((v) => v.impact === "serious" || v.impact === "critical");
  for (const v of result) console.log(`     axe ${label}: ${v.impact} ${v.id} ${v.nodes.join(", ")}`);
  assert.deepEqual(serious, [], `${label}: serious or critical accessibility faults`);
}

async function noHorizontalOverflow(page) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert.ok(scroll <= client, `page scrolls sideways: ${scroll} > ${client}`);
}

const { page, record } = await openPage({ width: 1240, height: 820 });

await step("start-up: empty lists, zero counts, calls in two rounds, no error", async () => {
  await page.locator(".startup").waitFor({ state: "detached" });
  await page.getByText("Add at least one folder before checking for files.").waitFor();
  const metrics = await page.getByRole("region", { name: "File index metrics" }).innerText();
  assert.match(metrics, /Folders\s+0/);
  assert.match(metrics, /Indexed files\s+0/);
  assert.match(metrics, /Total size\s+0 B/);
  assert.match(metrics, /Last scan\s+Unknown/);
  assert.equal(await notice(page).count(), 0);
  const cmds = record.calls.map((c) => c.cmd);
  assert.deepEqual(cmds.slice(0, 2).sort(), ["dashboard_stats", "list_scan_roots"]);
  assert.deepEqual(cmds.slice(2, 5).sort(), ["list_file_extensions", "list_folder_children", "list_organization_actions"]);
  assert.deepEqual(record.calls.find((c) => c.cmd === "list_folder_children").body, { parentPath: null });
  assert.equal(await page.title(), "Corvina");
});

await step("AI set by the environment: the pill says active, Settings shows it read-only", async () => {
  await page.getByText("AI assistance active").waitFor();
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByText(/^Set by the environment/).waitFor();
  assert.equal(await dialog.getByRole("radio", { name: /OpenAI-compatible server/ }).isChecked(), true);
  assert.equal(await dialog.getByLabel("Model").inputValue(), "e2e-model");
  assert.equal(await dialog.getByLabel("Model").isDisabled(), true);
  assert.equal(await dialog.getByLabel("API key").inputValue(), "", "the key is never shown");
  await dialog.getByText("A key is set by the environment.").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Save" }).count(), 0);
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "hidden" });
});

await step("add folder: a wrong path shows the core's message, the right one is added", async () => {
  await button(page, "Add folder").click();
  const dialog = page.getByRole("dialog", { name: "Choose a folder to scan" });
  await dialog.getByLabel("Folder path").fill(join(treeRoot, "no-such-folder"));
  await dialog.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(page, "Could not read folder: ", "error");
  // Cancel issues nothing.
  const before = record.calls.length;
  await button(page, "Add folder").click();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(record.calls.length, before);
  // By keyboard: the button, the field and Enter.
  await button(page, "Add folder").focus();
  await page.keyboard.press("Enter");
  await page.keyboard.type(treeRoot);
  await page.keyboard.press("Enter");
  await expectFolderNote(page, "Folder added. It will be checked when you search.", "success");
  const chip = page.locator(".chip", { hasText: "Office" });
  await chip.waitFor();
  await page.getByRole("button", { name: `Remove ${treeRoot}` }).waitFor();
  // The status of the background index is asked on its own clock, beside these.
  const calls = record.calls.slice(before).map((c) => c.cmd).filter((cmd) => !BACKGROUND_POLLS.has(cmd));
  assert.deepEqual(calls.slice(-3).sort(), ["dashboard_stats", "list_file_extensions", "list_folder_children"]);
  // Serve mode's background index may read the new folder before the page asks for the
  // counts; the chip then rightly shows no badge, and the index already holds files.
  if ((await chip.getByText("Pending scan").count()) === 0) {
    const stats = await page.evaluate(async (key) => {
      const answer = await fetch("/api/dashboard_stats", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Corvina-Token": sessionStorage.getItem(key) },
        body: "{}",
      });
      return answer.json();
    }, "corvina.token");
    assert.ok(stats.file_count > 0, "no Pending scan badge while the index holds no file");
  }
});

await step("search with blank fields: no AI call, the count beside the results without a note", async () => {
  const aiBefore = ai.state.requests.length;
  const callsBefore = record.calls.length;
  await button(page, "Find best matches").click();
  await expectOutcome(page, "Found 12 likely matches.", "success");
  assert.equal(await outcome(page).innerText(), "Found 12 likely matches.");
  assert.equal(await page.locator(".notice", { hasText: "likely match" }).count(), 0, "nothing in the bar at the top");
  assert.equal(ai.state.requests.length, aiBefore);
  await page.getByText("12 files shown").waitFor();
  assert.equal((await rowNames(page)).length, 12);
  assert.equal(await page.locator(".chip .badge").count(), 0, "no Pending scan after a scan");
  const search = record.calls.filter((c) => c.cmd === "find_files").at(-1).body.request;
  // The walk before the search, with the same request, unless the index said it was current
  // (the folder already watched, everything seen written).
  const mine = record.calls.slice(callsBefore);
  assert.ok(mine.some((c) => c.cmd === "index_status"), "the search asked whether the index is current");
  const scan = mine.find((c) => c.cmd === "scan_for_search");
  if (scan) assert.deepEqual(search, scan.body.request);
  else assert.equal(record.statuses.at(-1)?.current, true, "no walk while the index was behind");
  assert.equal(search.limit, 120);
});

await step("a file named like markup shows as text and runs nothing", async () => {
  await page.getByRole("cell", { name: NASTY_NAME }).waitFor();
  assert.equal(await page.locator(".results img").count(), 0);
  assert.deepEqual(record.dialogs, []);
});

await step("AI down: the local-rules note", async () => {
  ai.state.mode = "down";
  await page.getByLabel("Keywords").fill("bridge deck");
  await button(page, "Find best matches").click();
  await expectOutcome(page, "AI assistance is temporarily unavailable, so Corvina used local search rules.", "success");
  assert.match(await outcome(page).innerText(), /^Found \d+ likely match(es)?\. AI assistance/);
  ai.state.mode = "ok";
});

/** The first result row: inside the window, one Tab from the focused heading, Enter reveals it. */
async function expectFirstRowInView(p, label) {
  await p.waitForFunction(() => document.activeElement?.id === "results-title");
  const box = await p.evaluate(() => {
    const r = document.querySelector(".results-body .result-row").getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.height, `${label}: first row at ${box.top}-${box.bottom} of ${box.height}`);
  await p.screenshot({ path: join(shots, `results-in-view-${label}.png`) });
  await p.keyboard.press("Tab");
  const focused = await p.evaluate(() => {
    const first = document.querySelector(".results-body .result-row");
    return { isFirst: document.activeElement === first, name: first.querySelector(".cell-name").textContent };
  });
  assert.ok(focused.isFirst, `${label}: one Tab reaches the first row`);
  const answer = p.waitForResponse((r) => r.url().endsWith("/api/open_file"));
  await p.keyboard.press("Enter");
  const opened = JSON.parse((await answer).request().postData()).path;
  assert.ok(opened.endsWith(`/${focused.name}`), `${label}: Enter opens ${focused.name}, not ${opened}`);
}

await step("after a search the first row is in view, one Tab away, and Enter opens it", async () => {
  await expectFirstRowInView(page, "1240x820");
  const small = await openPage({ width: 1000, height: 700 });
  await small.page.locator(".startup").waitFor({ state: "detached" });
  await button(small.page, "Find best matches").click();
  await expectOutcome(small.page, "Found 12 likely matches.");
  await expectFirstRowInView(small.page, "1000x700");
  assert.deepEqual(small.record.errors, []);
  await small.context.close();
});

await step("keyboard first: the search box has the focus, Ctrl+F and / find it, results follow typing, arrows move", async () => {
  const fresh = await openPage({ width: 1240, height: 820 });
  const p = fresh.page;
  await p.locator(".startup").waitFor({ state: "detached" });
  assert.equal(await p.evaluate(() => document.activeElement?.getAttribute("placeholder")), "retaining wall, estimate, final");
  // Typing: after a short rest the results follow from the index, with no walk and no AI.
  const aiBefore = ai.state.requests.length;
  await p.keyboard.type("bridge deck");
  await expectOutcome(p, "likely match");
  const calls = fresh.record.calls.map((c) => c.cmd);
  assert.ok(calls.includes("find_files"));
  assert.equal(calls.includes("scan_for_search"), false, "typing walks no folder");
  assert.equal(ai.state.requests.length, aiBefore, "typing asks no AI");
  // On a busy machine a pause between two keys can start a search of the first letters; the
  // whole words are searched after it.
  const lastTyped = () =>
    fresh.record.calls.filter((c) => c.cmd === "find_files").at(-1)?.body.request.keywords;
  for (let waited = 0; lastTyped() !== "bridge deck" && waited < 5000; waited += 50) {
    await p.waitForTimeout(50);
  }
  assert.equal(lastTyped(), "bridge deck", "the last words typed are the ones searched");
  // "/" from elsewhere on the page, and Ctrl+F, put the cursor back in the words.
  await p.getByRole("heading", { name: "Find a file" }).click();
  await p.keyboard.press("/");
  assert.equal(await p.evaluate(() => document.activeElement?.getAttribute("placeholder")), "retaining wall, estimate, final");
  assert.equal(await p.getByLabel("Keywords").inputValue(), "bridge deck", "the / is not typed");
  await p.getByRole("heading", { name: "Find a file" }).click();
  await p.keyboard.press("Control+f");
  assert.equal(await p.evaluate(() => document.activeElement?.getAttribute("placeholder")), "retaining wall, estimate, final");
  // The table is one Tab stop; the arrows move between rows.
  const stops = await p.evaluate(() => [...document.querySelectorAll(".results-body [tabindex='0'], .results-body button:not([tabindex='-1'])")].length);
  assert.equal(stops, 1, "one Tab stop in the results");
  await p.locator(".results-body .result-row").first().focus();
  await p.keyboard.press("ArrowDown");
  const second = await p.evaluate(() => document.activeElement === document.querySelectorAll(".results-body .result-row")[1]);
  assert.ok(second, "Down moves to the next row");
  await p.keyboard.press("ArrowUp");
  assert.ok(await p.evaluate(() => document.activeElement === document.querySelector(".results-body .result-row")));
  assert.deepEqual(fresh.record.errors, []);
  await fresh.context.close();
});

await step("words no file holds: close matches, or the newest files, said as such", async () => {
  ai.state.mode = "down";
  const note = "AI assistance is temporarily unavailable, so Corvina used local search rules.";
  await page.getByLabel("Keywords").fill("retaning walls");
  await button(page, "Find best matches").click();
  await expectOutcome(page, `No file has all of these words. 1 close match. ${note}`, "info");
  await page.getByRole("heading", { name: "Close matches" }).waitFor();
  assert.deepEqual(await rowNames(page), ["retaining wall calc.xlsx"]);
  await page.getByLabel("Keywords").fill("qwxzv flurble");
  await button(page, "Find best matches").click();
  await expectOutcome(page, `No file matches these words. These are the newest files. ${note}`, "info");
  await page.getByRole("heading", { name: "Newest files" }).waitFor();
  assert.equal((await rowNames(page)).length, 12);
  const call = record.calls.filter((c) => c.cmd === "find_files").at(-1).body.request;
  assert.equal(call.keywords, "qwxzv flurble");
  ai.state.mode = "ok";
  await page.getByLabel("Keywords").fill("");
});

await step("AI interprets a description: its keywords and types are searched", async () => {
  await button(page, "Clear").click();
  await page.getByLabel("Description").fill("the drainage spreadsheet");
  await button(page, "Find best matches").click();
  await expectOutcome(page, "Found 1 likely match. AI interpreted the search details.", "success");
  assert.deepEqual(await rowNames(page), ["Drainage Estimate.xlsx"]);
  const interpret = record.calls.filter((c) => c.cmd === "ai_interpret_search").at(-1).body;
  assert.deepEqual(interpret, { description: "Description: the drainage spreadsheet" });
  const request = record.calls.filter((c) => c.cmd === "find_files").at(-1).body.request;
  assert.equal(request.keywords, "drainage");
  assert.equal(request.description, "");
  assert.deepEqual(request.extensions, ["xlsx"]);
});

await step("advanced filters: file-type menu and the custom range", async () => {
  await button(page, "Clear").click();
  await button(page, "Advanced filters").click();
  const typeButton = page.getByRole("button", { name: /File type/ });
  await typeButton.click();
  await page.getByRole("checkbox", { name: ".dwg" }).check();
  await page.getByRole("checkbox", { name: ".pdf" }).check();
  assert.match(await typeButton.innerText(), /^\.dwg, \.pdf$/);
  await typeButton.click();
  assert.equal(await page.getByLabel("From date").isDisabled(), true);
  await page.getByLabel("Last saved / modified").selectOption("custom range");
  await page.getByLabel("From date").fill("2025-03-04");
  await search(page, record);
  const request = record.calls.filter((c) => c.cmd === "find_files").at(-1).body.request;
  assert.deepEqual(request.extensions, ["dwg", "pdf"]);
  assert.equal(request.rough_time, "custom range");
  assert.equal(request.date_from, Date.UTC(2025, 2, 3, 23) / 1000);
  assert.equal("date_to" in request, false);
  await button(page, "Clear").click();
  assert.match(await typeButton.innerText(), /Any file type/);
  await button(page, "Advanced filters").click();
});

await step("all files again: best match first, newest first one click away, sorted by each column", async () => {
  await button(page, "Find best matches").click();
  await expectOutcome(page, "Found 12 likely matches.");
  const collator = new Intl.Collator("en-US", { numeric: true, sensitivity: "base" });
  const header = (name) => page.getByRole("columnheader", { name });
  // The core's order at first: no column is sorted and "Best match" is the chosen order.
  assert.equal(await button(page, "Best match").getAttribute("aria-pressed"), "true");
  assert.equal(await header("Modified").getAttribute("aria-sort"), "none");
  const last = record.calls.filter((c) => c.cmd === "find_files").at(-1).body;
  const core = await page.evaluate(async ([key, body]) => {
    const answer = await fetch("/api/find_files", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Corvina-Token": sessionStorage.getItem(key) },
      body: JSON.stringify(body),
    });
    return (await answer.json()).files.map((f) => f.name);
  }, ["corvina.token", last]);
  assert.deepEqual(await rowNames(page), core, "the rows in the order the core ranked them");
  // Newest first: one click on Modified.
  await header("Modified").getByRole("button").click();
  assert.equal(await header("Modified").getAttribute("aria-sort"), "descending");
  assert.equal(await button(page, "Best match").getAttribute("aria-pressed"), "false");
  const names = await rowNames(page);
  assert.equal(names[0], "Bridge Deck Design rev10.dwg"); // the newest (a tie with Drainage: name order)
  await header("Name").getByRole("button").click();
  assert.equal(await header("Name").getAttribute("aria-sort"), "ascending");
  const byName = await rowNames(page);
  assert.deepEqual(byName, [...byName].sort((a, b) => collator.compare(a.toLowerCase(), b.toLowerCase())));
  assert.ok(byName.indexOf("Bridge Deck Design rev3.dwg") < byName.indexOf("Bridge Deck Design rev10.dwg"));
  await header("Name").getByRole("button").press("Enter"); // the keyboard flips it
  assert.equal(await header("Name").getAttribute("aria-sort"), "descending");
  await header("Size").getByRole("button").click();
  assert.equal(await header("Size").getAttribute("aria-sort"), "descending");
  assert.equal((await rowNames(page))[0], "site photo 1.jpg");
  await header("Type").getByRole("button").click();
  const types = await page.locator(".results-body .result-row > :nth-child(2)").allTextContents();
  assert.deepEqual(types.map((t) => t.trim()), [...types].map((t) => t.trim()).sort(collator.compare));
  await header("Location").getByRole("button").click();
  assert.equal(await header("Location").getAttribute("aria-sort"), "ascending");
  await header("Modified").getByRole("button").click();
  assert.equal(await header("Modified").getAttribute("aria-sort"), "descending");
});

await step("folder filter: counts of the results, narrowing only, breadcrumbs from the added folder", async () => {
  const filter = page.getByRole("region", { name: "Filter by folder" });
  const rows = (n) => page.waitForFunction((count) => document.querySelectorAll(".results-body .result-row").length === count, n);
  const asked = record.calls.length;
  // At the top, the added folder with the number of results in it.
  const office = filter.getByRole("button", { name: /^Office\s*,\s*12 results$/ });
  await office.click();
  const crumbs = page.getByRole("navigation", { name: "Selected folder path" });
  await crumbs.getByRole("button", { name: "Office" }).waitFor();
  assert.equal(await crumbs.getByRole("button", { name: "tmp" }).count(), 0, "the path starts at the added folder");
  await filter.getByRole("button", { name: /^Jobs\s*,\s*10 results$/ }).click();
  await filter.getByRole("button", { name: /^Bridge-42\s*,\s*7 results$/ }).click();
  await crumbs.getByRole("button", { name: "Bridge-42" }).waitFor();
  await rows(7);
  await page.getByText("7 files shown").waitFor();
  await crumbs.getByRole("button", { name: "Jobs" }).click();
  await rows(10);
  await crumbs.getByRole("button", { name: "Office" }).click();
  await rows(12);
  await filter.getByRole("button", { name: "All folders" }).click();
  await rows(12);
  assert.equal(await crumbs.count(), 0);
  // Narrowing never asks the core for other files: the results are the search's.
  const calls = record.calls.slice(asked).map((c) => c.cmd).filter((cmd) => !BACKGROUND_POLLS.has(cmd));
  assert.deepEqual(calls, []);
});

await step("reveal in folder shows no error", async () => {
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/reveal_file"));
  await page.getByRole("row", { name: /Final Report\.docx/ }).getByRole("button", { name: "Reveal in folder" }).click();
  const response = await answer;
  assert.deepEqual(JSON.parse(response.request().postData()), {
    path: join(treeRoot, "Jobs/Bridge-42/reports/Final Report.docx"),
  });
  assert.equal(response.status(), 200, await response.text());
  await page.waitForTimeout(200);
  if (await notice(page).count()) assert.doesNotMatch(await notice(page).getAttribute("class"), /notice-error/);
  // Without a session bus no file manager answers: the core opens the folder the way it opens
  // files (`gio open`, xdg-open only where gio is missing), and the stub recorded it.
  assert.deepEqual(opened().slice(-2), ["open", join(treeRoot, "Jobs/Bridge-42/reports")]);
  assert.equal(existsSync(revealLog), false);
});

const top = (page) => page.evaluate(() => window.scrollTo(0, 0));
/** Scrolls the results panel to the top of the window, as a user reading the matches would. */
async function showResults(page) {
  await page.evaluate(() => document.getElementById("results-title").scrollIntoView({ block: "start" }));
  // Rows off screen skip rendering until they come near; give them two frames to be drawn.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

await step("Find files at 1240 × 820: screenshot and accessibility", async () => {
  await top(page);
  await page.screenshot({ path: join(shots, "find-files-1240.png") });
  await showResults(page);
  await page.screenshot({ path: join(shots, "find-files-1240-results.png") });
  await axe(page, "Find files");
});

await step("the row menu: right-click, keys, More actions; copy, open and a file that is gone", async () => {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: serve.origin });
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const row = page.getByRole("row", { name: "Final Report.docx" });
  const menu = page.getByRole("menu");
  const path = join(treeRoot, "Jobs/Bridge-42/reports/Final Report.docx");

  // Right-click: the page's own menu at the pointer, with the four actions. (A scroll closes
  // the menu, so the results are brought into view first.)
  await showResults(page);
  await row.click({ button: "right" });
  await menu.waitFor();
  assert.deepEqual(await menu.getByRole("menuitem").allInnerTexts(), ["Open", "Reveal in folder", "Copy path", "Copy file name"]);
  await page.screenshot({ path: join(shots, "row-menu-1240.png") });
  await menu.getByRole("menuitem", { name: "Copy path" }).click();
  // Said on the row, over the rows below it: the table does not move.
  const rowsAt = () => page.evaluate(() => [...document.querySelectorAll(".results-body .result-row")].map((r) => r.getBoundingClientRect().top));
  const before = await rowsAt();
  await expectRowFeedback(page, "Final Report.docx", "Path copied.", "success");
  assert.deepEqual(await rowsAt(), before, "no row moved for the confirmation");
  await page.screenshot({ path: join(shots, "row-copied-1240.png") });
  assert.equal(await notice(page).count(), 0);
  assert.equal(await clipboard(), path);
  await menu.waitFor({ state: "detached" });

  // The keyboard: Shift+F10 on the focused row, arrows to the last item, Enter.
  await row.focus();
  await page.keyboard.press("Shift+F10");
  await menu.waitFor();
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  await expectRowFeedback(page, "Final Report.docx", "File name copied.", "success");
  assert.equal(await clipboard(), "Final Report.docx");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Final Report.docx", "the focus is back on the row");
  // The context-menu key, then Escape closes without doing anything.
  await page.keyboard.press("ContextMenu");
  await menu.waitFor();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // Enter on the row and a double-click open the file; More actions → Open too.
  const openedBefore = opened().length;
  const opensBefore = record.calls.filter((c) => c.cmd === "open_file").length;
  await page.keyboard.press("Enter");
  await row.getByRole("cell").first().dblclick();
  await row.getByRole("button", { name: "More actions" }).click();
  await menu.getByRole("menuitem", { name: "Open" }).click();
  for (let i = 0; i < 50 && opened().length < openedBefore + 6; i++) await page.waitForTimeout(100);
  assert.deepEqual(opened().slice(openedBefore), ["open", path, "open", path, "open", path]);
  const opens = record.calls.filter((c) => c.cmd === "open_file");
  assert.equal(opens.length, opensBefore + 3);
  assert.deepEqual(opens.at(-1).body, { path });

  // A file removed since the search: the message, and Search again runs the search.
  const gone = join(treeRoot, "Jobs/Road-7/notes.txt");
  const kept = readFileSync(gone);
  rmSync(gone);
  await page.getByRole("row", { name: "notes.txt" }).getByRole("cell").first().dblclick();
  const goneSaid = await expectRowFeedback(page, "notes.txt", `This file is no longer there: ${gone}`, "error");
  await page.waitForTimeout(300);
  await goneSaid.waitFor(); // an error stays
  await page.screenshot({ path: join(shots, "row-file-gone-1240.png") });
  const searches = record.calls.filter((c) => c.cmd === "find_files").length;
  await goneSaid.getByRole("button", { name: "Search again" }).click();
  await expectOutcome(page, "likely match");
  assert.ok(record.calls.filter((c) => c.cmd === "find_files").length > searches, "Search again searched");
  writeFileSync(gone, kept);
});

await step("the index status line: watching for changes once the background index has read the folder", async () => {
  const line = page.locator(".index-line");
  await line.getByText(/^Watching for changes$/).waitFor({ timeout: 20000 });
  assert.ok(record.calls.some((c) => c.cmd === "index_status"));
  assert.match(await line.locator(".index-line-text").getAttribute("title"), /\d{4}/, "the tooltip gives the date");
  // Watching and idle, the page asks only now and then (every 15 s), not once a second.
  const asked = record.calls.filter((c) => c.cmd === "index_status").length;
  await page.waitForTimeout(2500);
  assert.ok(record.calls.filter((c) => c.cmd === "index_status").length <= asked + 1);
});

/** Waits until the core says every folder is watched and all it saw is written. */
async function indexCurrent(page) {
  for (let asked = 0; asked < 100; asked++) {
    const current = await page.evaluate(async (key) => {
      const answer = await fetch("/api/index_status", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Corvina-Token": sessionStorage.getItem(key) },
        body: "{}",
      });
      return (await answer.json()).current === true;
    }, "corvina.token");
    if (current) return;
    await page.waitForTimeout(200);
  }
  assert.fail("the index never said it was current");
}

await step("a file saved in a watched folder is found by the next search, with no walk before it", async () => {
  await page.getByRole("button", { name: "Find files" }).click();
  await page.getByLabel("Keywords").fill("");
  await page.getByLabel("Description").fill("");
  const saved = join(treeRoot, "Wingwall detail sketch.pdf");
  const statusesFrom = record.statuses.length;
  writeFileSync(saved, "wingwall");
  await indexCurrent(page);
  const from = record.calls.length;
  await button(page, "Find best matches").click();
  await expectOutcome(page, "likely match");
  await page.locator(".results-body .cell-name", { hasText: "Wingwall detail sketch.pdf" }).waitFor({ timeout: 5000 });
  const cmds = record.calls.slice(from).map((c) => c.cmd);
  assert.ok(cmds.includes("index_status") && cmds.includes("find_files"), cmds.join(", "));
  assert.equal(
    cmds.includes("scan_for_search"),
    false,
    `the search walked a watched, current folder; the index said ${JSON.stringify(record.statuses.slice(statusesFrom).at(-1))}`,
  );
  await page.getByRole("button", { name: "Organize", exact: true }).click();
  await page.getByText(/^No folder walk was needed/).waitFor();
  await page.getByRole("button", { name: "Find files" }).click();
  rmSync(saved);
  // The unlink's event is queued before rmSync returns: current again means its row is gone.
  await indexCurrent(page);
});

/** Asks the core until the document's text is read (the background reading is not timed). */
async function documentRead(page, path) {
  for (let asked = 0; asked < 150; asked++) {
    const status = await page.evaluate(
      async ([key, file]) => {
        const answer = await fetch("/api/get_file_text", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Corvina-Token": sessionStorage.getItem(key) },
          body: JSON.stringify({ path: file }),
        });
        return answer.ok ? (await answer.json()).status : null;
      },
      ["corvina.token", path],
    );
    if (status === "read") return;
    await page.waitForTimeout(200);
  }
  assert.fail(`${path} was never read`);
}

await step("words written inside documents find them: their own section, the passage marked, markup as text", async () => {
  await page.getByRole("button", { name: "Find files" }).click();
  const diary = join(treeRoot, "Site diary 14.txt");
  const letter = join(treeRoot, "Letter 2231.txt");
  writeFileSync(
    diary,
    "Site diary\n\fInspection: spalling on pier 2 <script>window.__pwned = 1</script> " +
      "<img src=x onerror=\"window.__pwned = 2\"> patch repair agreed.\n",
  );
  writeFileSync(letter, "The council asks for the retaining wall estimate by Friday.\n");
  await indexCurrent(page);
  await documentRead(page, diary);
  await documentRead(page, letter);

  await page.getByLabel("Keywords").fill("spalling pier");
  await page.getByLabel("Description").fill("");
  await search(page, record);
  await expectOutcome(page, "No file name has these words. Found inside 1 document.");
  await page.getByRole("heading", { name: "Found inside documents" }).waitFor();
  const row = page.locator(".results-body .result-row", { hasText: "Site diary 14.txt" });
  await row.waitFor();
  assert.deepEqual(await row.locator(".passage mark").allTextContents(), ["spalling", "pier"]);
  assert.equal((await row.locator(".passage-page").textContent()).trim(), "p. 2");
  const passage = await row.locator(".passage").textContent();
  assert.match(passage, /<script>window\.__pwned = 1<\/script>/, "markup in a document is shown as text");
  assert.match(passage, /<img src=x onerror=/);
  assert.equal(await row.locator(".passage script, .passage img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  await row.locator(".cell-name").screenshot({ path: join(shots, "inside-row-name.png") });
  await page.screenshot({ path: join(shots, "found-inside-only-1240.png") });

  // Names and texts both: the names' table, then the documents found inside with their count.
  await page.getByLabel("Keywords").fill("estimate");
  await search(page, record);
  await expectOutcome(page, "Found 1 likely match.");
  assert.deepEqual(await page.locator(".results-panel > .panel-body > .results-area .cell-name").allTextContents(), [
    "Drainage Estimate.xlsx",
  ]);
  const inside = page.locator(".inside-results");
  await inside.getByRole("heading", { name: /Found inside documents\s*1 document/ }).waitFor();
  await inside.locator(".result-row", { hasText: "Letter 2231.txt" }).waitFor();
  assert.deepEqual(await inside.locator(".passage mark").allTextContents(), ["estimate"]);
  // The row menu works the same on a document found inside.
  await inside.locator(".result-row", { hasText: "Letter 2231.txt" }).getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Copy path" }).waitFor();
  await page.keyboard.press("Escape");
  await inside.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "found-inside-with-names-1240.png") });
  await page.setViewportSize({ width: 1000, height: 700 });
  await inside.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "found-inside-with-names-1000.png") });
  await page.setViewportSize({ width: 1240, height: 820 });
  rmSync(diary);
  rmSync(letter);
  await page.getByLabel("Keywords").fill("");
  await indexCurrent(page);
});

await step("a big folder: the status line reads it, with its count, then says it is watching", async () => {
  const big = join(tempDir("corvina-e2e-big-"), "Server share");
  for (let f = 0; f < 300; f++) {
    const folder = join(big, `Job ${1000 + f}`, "drawings");
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 200; i++) writeFileSync(join(folder, `sheet ${i}.dwg`), "x");
  }
  await button(page, "Add folder").click();
  const dialog = page.getByRole("dialog", { name: "Choose a folder to scan" });
  await dialog.getByLabel("Folder path").fill(big);
  await dialog.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(page, "Folder added.");
  // A run of 60,000 files can end before the page's first question a second later. Another
  // program reading the index for three seconds (a backup, say) holds the run's commits
  // back meanwhile, so the page sees it going on whatever the machine's speed.
  const reader = spawn(holdRead, [join(dataDir, "corvina.sqlite"), "3000"], { stdio: "ignore" });
  const readerDone = new Promise((resolve) => reader.on("exit", resolve));
  const line = page.locator(".index-line");
  await line.getByText(/^Reading your folders… [\d,]+ files? so far$/).waitFor({ timeout: 20000 });
  await page.getByRole("progressbar", { name: "Reading your folders" }).waitFor();
  await top(page);
  await page.screenshot({ path: join(shots, "index-status-reading-1240.png") });
  await readerDone;
  await line.getByText(/^Watching for changes$/).waitFor({ timeout: 120000 });
  await page.waitForFunction(() => /Indexed files\s+60,012/.test(document.querySelector(".metrics")?.innerText ?? ""));
  await page.screenshot({ path: join(shots, "index-status-up-to-date-1240.png") });
  await page.getByRole("button", { name: `Remove ${big}` }).click();
  await expectFolderNote(page, "Folder removed from the index.");
  rmSync(dirname(big), { recursive: true, force: true });
  await button(page, "Find best matches").click();
  await expectOutcome(page, "Found 12 likely matches.");
});

await step("organize: the shown results go to the AI, local rules, cards say where, accept and revert", async () => {
  await button(page, "Organize these files").click();
  await page.getByText("No scan warnings.").waitFor();
  await page
    .getByText(/^(\d+ files left out by the search filters|No folder walk was needed: your folders are watched and the index is current\.)$/)
    .waitFor();
  const cards = page.locator(".suggestion-card");
  await cards.first().waitFor();
  const shown = record.calls.filter((c) => c.cmd === "ai_cleanup_suggestions").at(-1).body;
  assert.equal(shown.limit, 8);
  assert.equal(shown.paths.length, 12, "the twelve results on screen");
  assert.ok(shown.paths.includes(join(treeRoot, "Downloads/old tender.pdf")));
  await button(page, "Suggest again").waitFor();

  await button(page, "Use local rules").click();
  const versions = page.locator(".suggestion-card", { hasText: 'Keep the newest version of "Bridge Deck Design rev10.dwg"' });
  await versions.waitFor();
  assert.deepEqual(record.calls.filter((c) => c.cmd === "local_cleanup_suggestions").at(-1).body, { limit: 8 });
  assert.equal(record.calls.filter((c) => c.cmd === "cleanup_suggestions").length, 0);
  // Each file with its folder (full path as tooltip) and where it goes: older versions into a
  // Superseded folder beside them, inside the job, never the private stash.
  const drawings = join(treeRoot, "Jobs/Bridge-42/drawings");
  assert.equal(await versions.getByRole("button", { name: /Bridge Deck Design rev3\.dwg/ }).getAttribute("title"), join(drawings, "Bridge Deck Design rev3.dwg"));
  assert.equal(await versions.locator(".file-destination").first().getAttribute("title"), join(drawings, "Superseded", "Bridge Deck Design rev3.dwg"));
  assert.equal(await versions.getByText("Goes to the Corvina Stash folder, from where Revert brings it back.").count(), 0);
  // The card says why the kept file is the newest: by its revision label.
  await versions.getByText(/rev 10 is newer than rev 3/).waitFor();
  // What stays is named, with its date; every file that moves shows its date and size.
  const kept = versions.locator(".kept-file");
  assert.match(await kept.innerText(), /^Keeps:\s+Bridge Deck Design rev10\.dwg\s+·\s+\w{3} \d{1,2}, \d{4}$/);
  assert.equal(await kept.getByRole("button").getAttribute("title"), join(drawings, "Bridge Deck Design rev10.dwg"));
  const listed = versions.getByRole("list", { name: "Files it moves (2 files)" }).getByRole("listitem");
  assert.equal(await listed.count(), 2);
  assert.match(await listed.first().innerText(), /\w{3} \d{1,2}, \d{4}\s+410 KB/);
  assert.equal(await versions.getByLabel("Name idea").count(), 0, "no rename of a group");
  // The old downloads lie in no job folder: no older-files card offers them.
  assert.equal(await page.locator(".suggestion-card", { hasText: "Review older files" }).count(), 0);
  await top(page);
  await page.screenshot({ path: join(shots, "organize-local-cards-1240.png") });

  // A move inside the job: applied without the stash's confirmation.
  await versions.getByRole("button", { name: "Accept suggestion" }).click();
  await expectNotice(page, 'Applied suggestion: Keep the newest version of "Bridge Deck Design rev10.dwg"', "success");
  assert.ok(existsSync(join(drawings, "Bridge Deck Design rev10.dwg")), "the newest stays");
  assert.ok(!existsSync(join(drawings, "Bridge Deck Design rev3.dwg")), "an older one left the drawings folder");
  assert.ok(existsSync(join(drawings, "Superseded", "Bridge Deck Design rev3.dwg")), "into Superseded beside it");
  const log = page.getByRole("region", { name: "Change log" });
  const entry = log.getByRole("article", { name: 'Keep the newest version of "Bridge Deck Design rev10.dwg"' });
  const moved = entry.getByRole("list", { name: "Moved files" }).getByRole("listitem");
  // The change log is read again after the notice shows.
  await moved.first().waitFor();
  assert.equal(await moved.count(), 2);
  assert.match(await moved.first().innerText(), /drawings/);
  assert.match(await moved.first().innerText(), /Superseded/);
  await entry.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "organize-change-log-moves-1240.png") });
  await entry.getByRole("button", { name: "Revert" }).click();
  await expectNotice(page, "Reverted the selected Corvina change.", "success");
  assert.ok(existsSync(join(drawings, "Bridge Deck Design rev3.dwg")), "back after the revert");
  assert.ok(!existsSync(join(drawings, "Superseded")), "the folder the move made is gone again");

  // The reverted versions are offered again; "Not now" takes a card off the list.
  await button(page, "Use local rules").click();
  await versions.waitFor();
  const count = await cards.count();
  const firstTitle = await cards.first().locator(".card-title").innerText();
  await cards.first().getByRole("button", { name: "Not now" }).click();
  assert.equal(await cards.count(), count - 1);
  assert.equal(await page.getByRole("heading", { name: firstTitle, exact: true }).count(), 0);
});

await step("organize: AI failures map to their notices and close the panel", async () => {
  ai.state.mode = "busy";
  // The panel is open with cards; a search closes it, then generation starts from the closed panel.
  await page.getByRole("button", { name: "Find files" }).click();
  await button(page, "Find best matches").click();
  await expectOutcome(page, "Found 12 likely matches.");
  await page.getByRole("button", { name: "Organize", exact: true }).click();
  await button(page, "Generate suggestions").click();
  await expectNotice(page, "Corvina AI is busy or has reached its usage limit, so organization suggestions are not available right now.", "info");
  await button(page, "Use local rules").waitFor();
  ai.state.mode = "down";
  await button(page, "Generate suggestions").click();
  await expectNotice(page, "Corvina AI could not generate organization suggestions right now.", "info");
  ai.state.mode = "ok";
});

await step("organize: generate, edit, accept a move and a stash, rename", async () => {
  await button(page, "Generate suggestions").click();
  const move = page.locator(".suggestion-card", { hasText: "Move site photos into Road-7 photos" });
  await move.waitFor();
  assert.equal(record.calls.filter((c) => c.cmd === "ai_cleanup_suggestions").at(-1).body.limit, 8);
  await page.locator(".suggestion-card").nth(2).waitFor();
  await top(page);
  await page.screenshot({ path: join(shots, "organize-suggestions-1240.png") });
  const folderIdea = move.getByLabel("Folder idea");
  const target = join(treeRoot, "Jobs/Road-7/Site photos");
  await folderIdea.fill(target);
  await move.getByRole("button", { name: "Accept suggestion" }).click();
  await expectNotice(page, "Applied suggestion: Move site photos into Road-7 photos", "success");
  assert.ok(existsSync(join(target, "site photo 1.jpg")), "the photo was moved");
  const exec = record.calls.filter((c) => c.cmd === "execute_cleanup_suggestion").at(-1).body;
  assert.equal(exec.suggestion.suggested_folder, target);
  assert.equal(exec.remark, "Site photos sit loose in the job folder.");
  await move.waitFor({ state: "detached" });

  const stash = page.locator(".suggestion-card", { hasText: "Stash the old tender download" });
  await stash.getByText("Check that the tender is closed before stashing it.").waitFor();
  const executions = record.calls.filter((c) => c.cmd === "execute_cleanup_suggestion").length;
  await stash.getByRole("button", { name: "Accept suggestion" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByText("Corvina will move these files to a recoverable Corvina Stash folder. They will not be permanently deleted. Continue?").waitFor();
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "hidden" });
  assert.equal(record.calls.filter((c) => c.cmd === "execute_cleanup_suggestion").length, executions);
  await stash.waitFor();
  await stash.getByRole("button", { name: "Accept suggestion" }).click();
  await confirm.getByRole("button", { name: "Continue" }).click();
  await expectNotice(page, "Applied suggestion: Stash the old tender download", "success");
  assert.ok(!existsSync(join(treeRoot, "Downloads/old tender.pdf")), "the tender left Downloads");

  const rename = page.locator(".suggestion-card", { hasText: "Give the Road-7 notes a clearer name" });
  await rename.getByLabel("Name idea").fill("");
  await rename.getByRole("button", { name: "Accept suggestion" }).click();
  await expectNotice(page, "Applied suggestion: Give the Road-7 notes a clearer name", "success");
  assert.ok(existsSync(join(treeRoot, "Jobs/Road-7/Road-7 site notes.txt")), "cleared name idea sends the suggestion's own");
  await page.getByText("No organization suggestions yet. Scan a project folder and try again.").waitFor();
});

await step("change log and revert", async () => {
  const log = page.getByRole("region", { name: "Change log" });
  const entry = log.getByRole("article", { name: "Move site photos into Road-7 photos" });
  await entry.getByText("2 files").waitFor();
  await log.getByRole("article").nth(2).waitFor();
  await top(page);
  await page.screenshot({ path: join(shots, "organize-change-log-1240.png") });
  await axe(page, "Organize");
  await entry.getByRole("button", { name: "Revert" }).click();
  await expectNotice(page, "Reverted the selected Corvina change.", "success");
  await entry.getByRole("button", { name: "Reverted" }).waitFor();
  assert.equal(await entry.getByRole("button", { name: "Reverted" }).isDisabled(), true);
  assert.ok(existsSync(join(treeRoot, "Jobs/Road-7/site photo 1.jpg")), "the photo is back");
});

await step("last scan lists a folder that could not be read", async () => {
  await page.getByRole("button", { name: "Find files" }).click();
  await button(page, "Add folder").click();
  const dialog = page.getByRole("dialog", { name: "Choose a folder to scan" });
  await dialog.getByLabel("Folder path").fill(goneRoot);
  await dialog.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(page, "Folder added.");
  rmSync(goneRoot, { recursive: true, force: true });
  await page.getByLabel("Description").fill("the drainage spreadsheet");
  await button(page, "Find best matches").click();
  // Interpreted by AI, but a folder that could not be read makes it a warning.
  await expectOutcome(page, "AI interpreted the search details.", "warning");
  await page.getByRole("button", { name: "Organize", exact: true }).click();
  const summary = page.getByText("1 folder or file could not be read");
  await summary.click();
  await page.locator(".scan-errors li").first().waitFor();
  await page.getByRole("button", { name: "Find files" }).click();
  await page.getByRole("button", { name: `Remove ${goneRoot}` }).click();
  await expectFolderNote(page, "Folder removed from the index.", "info");
  assert.equal(await page.getByRole("heading", { name: "Best matches" }).count(), 0);
});

await step("time words typed with Any time limit the answer, as the core reads them", async () => {
  const table = JSON.parse(readFileSync(join(repo, "tests/data/date_phrases.json"), "utf8"));
  const dated = tempDir("corvina-e2e-dated-");
  const now = new Date();
  // When the table says a file was changed, relative to now, in local time.
  const whenOf = (spec) => {
    if ("days_ago" in spec) return Math.floor(now.getTime() / 1000) - spec.days_ago * 86400;
    const [h, m, sec] = (spec.time ?? "10:00:00").split(":").map(Number);
    const day =
      "week" in spec
        ? new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7) + (spec.weekday - 1) + 7 * spec.week, h, m, sec)
        : new Date(now.getFullYear(), now.getMonth() + spec.month, spec.day, h, m, sec);
    return Math.floor(day.getTime() / 1000);
  };
  for (const [rel, spec] of table.files) {
    const path = join(dated, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, "x");
    const t = whenOf(spec);
    utimesSync(path, t, t);
  }
  await page.getByRole("button", { name: "Find files" }).click();
  await button(page, "Add folder").click();
  const dialog = page.getByRole("dialog", { name: "Choose a folder to scan" });
  await dialog.getByLabel("Folder path").fill(dated);
  await dialog.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(page, "Folder added.");
  ai.state.mode = "down"; // the local rules: the words themselves decide
  for (const phrase of table.phrases) {
    for (const field of ["Description", "Keywords"]) {
      await button(page, "Clear").click();
      await page.getByLabel(field).fill(phrase.words);
      await search(page, record);
      const request = record.calls.filter((c) => c.cmd === "find_files").at(-1).body.request;
      assert.equal("rough_time" in request, false, `${phrase.words}: "Any time" sends no time`);
      const names = await rowNames(page);
      for (const name of phrase.includes) assert.ok(names.includes(name), `${field} "${phrase.words}" misses ${name}: ${names.join(", ")}`);
      for (const name of phrase.excludes) assert.ok(!names.includes(name), `${field} "${phrase.words}" shows ${name}`);
    }
  }
  ai.state.mode = "ok";
  await page.getByRole("button", { name: `Remove ${dated}` }).click();
  await expectFolderNote(page, "Folder removed from the index.");
  rmSync(dated, { recursive: true, force: true });
});

await step("1000 px wide: nothing overflows; screenshots of both views", async () => {
  await button(page, "Clear").click();
  await button(page, "Find best matches").click();
  await page.getByRole("heading", { name: "Best matches" }).waitFor();
  await page.setViewportSize({ width: 1000, height: 820 });
  await noHorizontalOverflow(page);
  await top(page);
  await page.screenshot({ path: join(shots, "find-files-1000.png") });
  await showResults(page);
  await page.screenshot({ path: join(shots, "find-files-1000-results.png") });
  await page.getByRole("button", { name: "Organize", exact: true }).click();
  await button(page, "Use local rules").click();
  await page.locator(".suggestion-card").first().waitFor();
  await noHorizontalOverflow(page);
  await top(page);
  await page.screenshot({ path: join(shots, "organize-1000.png"), fullPage: true });
  await page.setViewportSize({ width: 1240, height: 820 });
});

await step("results on screen follow the folder: a deleted file's row greys in place, a renamed one shows its new name", async () => {
  const folder = join(treeRoot, "Watched job");
  mkdirSync(folder, { recursive: true });
  for (const name of ["Culvert note.txt", "Culvert plan.txt", "Culvert sketch.txt"]) {
    writeFileSync(join(folder, name), "culvert");
  }
  await page.getByRole("button", { name: "Find files" }).click();
  // The watcher brings the new files in; no walk before the search is needed for them.
  const words = page.getByLabel("Keywords");
  await words.fill("culvert");
  await page.waitForFunction(
    () => document.querySelectorAll(".results-body .result-row").length === 3,
    undefined,
    { timeout: 20000 },
  );
  const order = await rowNames(page);
  rmSync(join(folder, "Culvert note.txt"));
  renameSync(join(folder, "Culvert plan.txt"), join(folder, "Culvert plan rev B.txt"));
  const removed = page.locator(".results-body .result-row-removed");
  await removed.waitFor({ timeout: 20000 });
  assert.match(await removed.textContent(), /Culvert note\.txt\s*Removed/);
  await page.locator(".results-body .cell-name", { hasText: "Culvert plan rev B.txt" }).waitFor({ timeout: 20000 });
  // Rows keep their places: the same three, in the same order, the renamed one under its new name.
  const after = await rowNames(page);
  assert.deepEqual(
    after.map((n) => n.replace("Removed", "")),
    order.map((n) => (n === "Culvert plan.txt" ? "Culvert plan rev B.txt" : n)),
  );
  assert.ok(record.calls.some((c) => c.cmd === "index_changes"), "the page asked what changed");
  await page.screenshot({ path: join(shots, "results-follow-changes-1240.png") });
  await words.fill("");
  rmSync(folder, { recursive: true, force: true });
});

await step("the preview: arrows select a row, a PDF's first page and an image show beside the list, Escape closes", async () => {
  const folder = join(treeRoot, "Survey job");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "Survey culvert report.pdf"), makePdf("Culvert survey (C-101)", [
    "The culvert under Smith Rd was surveyed on 12 March.",
    "Headwall cracked; scour at the outlet.",
  ]));
  writeFileSync(join(folder, "Survey site photo.png"), makePng(640, 420));
  writeFileSync(join(folder, "Survey culvert plan.dwg"), Buffer.alloc(4000, 65));
  await page.getByRole("button", { name: "Find files" }).click();
  const words = page.getByLabel("Keywords");
  await words.fill("survey");
  await page.waitForFunction(
    () => {
      const names = [...document.querySelectorAll(".results-body .cell-name")].map((n) => n.textContent);
      return names.length === 3 && names.every((n) => n.startsWith("Survey "));
    },
    undefined,
    { timeout: 20000 },
  );
  await showResults(page);
  const names = await rowNames(page);
  const before = record.calls.filter((c) => c.cmd === "get_file_preview").length;
  const focusedName = () => page.evaluate(() => document.activeElement?.querySelector(".cell-name")?.textContent ?? "");
  // The keyboard: from the first row, Down and Up select as they move; nothing is fetched for
  // rows passed by no selection.
  // The typed search has settled: its words answered, and nothing moves the focus any more.
  await page.waitForFunction(() => !document.querySelector(".inline-status"));
  await page.waitForTimeout(1000);
  await page.locator(".results-body .result-row").first().focus();
  assert.equal(await focusedName(), names[0], "the first row has the focus");
  assert.equal(await page.locator(".preview").count(), 0, "focus alone opens no preview");
  const panel = page.getByRole("complementary", { name: /^Preview of / });
  /** Moves the selection with the arrows to the row named `name` and waits for its preview. */
  const selectByKeys = async (name) => {
    const from = names.indexOf(await focusedName());
    const to = names.indexOf(name);
    const keys = [];
    if (from === to) {
      // Already on it, not yet selected: a step away and back, with the keys.
      keys.push(...(to === names.length - 1 ? ["ArrowUp", "ArrowDown"] : ["ArrowDown", "ArrowUp"]));
    } else {
      for (let i = 0; i < Math.abs(to - from); i++) keys.push(to > from ? "ArrowDown" : "ArrowUp");
    }
    for (const key of keys) await page.keyboard.press(key);
    try {
      await page.getByRole("complementary", { name: `Preview of ${name}` }).waitFor({ timeout: 15000 });
    } catch (error) {
      const seen = await page.evaluate(() => ({
        focus: document.activeElement?.outerHTML.slice(0, 160),
        panel: document.querySelector(".preview")?.textContent?.slice(0, 200) ?? null,
      }));
      throw new Error(`${error.message}\nkeys ${keys.join(" ")} from ${from} to ${to} of ${names.join(", ")}; ${JSON.stringify(seen)}`);
    }
    assert.equal(await page.locator(".result-row-selected .cell-name").textContent(), name);
    assert.equal(await focusedName(), name, "the selected row has the focus");
  };
  /** The shown picture once decoded: its alt text and natural size. */
  const picture = async () => {
    await page.waitForFunction(() => {
      const img = document.querySelector(".preview-picture img");
      return img && img.complete && img.naturalWidth > 0;
    }, undefined, { timeout: 20000 });
    return page.evaluate(() => {
      const img = document.querySelector(".preview-picture img");
      return { alt: img.alt, src: img.getAttribute("src").slice(0, 22), width: img.naturalWidth, height: img.naturalHeight };
    });
  };

  await selectByKeys("Survey culvert report.pdf");
  const pdf = await picture();
  assert.equal(pdf.alt, "First page of Survey culvert report.pdf");
  assert.equal(pdf.src, "data:image/png;base64,");
  assert.equal(pdf.height, 256, "A4's first page drawn 256 pixels high");
  assert.ok(pdf.width > 170 && pdf.width < 190, `A4 is narrower than high: ${pdf.width}`);
  const facts = await panel.locator(".preview-fact").allTextContents();
  assert.ok(facts.includes("TitleCulvert survey (C-101)"), facts.join(" | "));
  assert.ok(facts.includes("Pages1"), facts.join(" | "));
  assert.ok(facts.includes("AuthorJ. Engineer"), facts.join(" | "));
  assert.match(await panel.locator(".preview-path-text").textContent(), /\/Survey job\/Survey culvert report\.pdf$/);
  const frameList = () => page.evaluate(() => document.querySelector(".sort-bar").scrollIntoView({ block: "start" }));
  await frameList();
  await page.screenshot({ path: join(shots, "preview-pdf-1240.png") });
  await axe(page, "Preview");

  await selectByKeys("Survey site photo.png");
  const photo = await picture();
  assert.equal(photo.alt, "Picture of Survey site photo.png");
  assert.deepEqual([photo.width, photo.height], [256, 168], "an image fits 256 pixels, its shape kept");
  await frameList();
  await page.screenshot({ path: join(shots, "preview-image-1240.png") });

  // A drawing cannot be pictured: its type's icon, its facts all the same.
  await selectByKeys("Survey culvert plan.dwg");
  await panel.locator(".preview-type-icon").waitFor({ timeout: 15000 });
  assert.equal(await panel.locator("img").count(), 0);
  assert.ok((await panel.locator(".preview-fact").allTextContents()).includes("TypeFile (.dwg)"));

  // Back to the PDF: answered from the page's memory, without a new call.
  const calls = record.calls.filter((c) => c.cmd === "get_file_preview").length;
  await selectByKeys("Survey culvert report.pdf");
  await picture();
  assert.equal(record.calls.filter((c) => c.cmd === "get_file_preview").length, calls, "the second look is not fetched again");
  assert.equal(calls - before, 3, "one call per file selected");

  // 1000 x 700: the rows keep their names readable beside the panel, nothing scrolls sideways.
  await page.setViewportSize({ width: 1000, height: 700 });
  await showResults(page);
  await noHorizontalOverflow(page);
  const widths = await page.evaluate(() => ({
    name: document.querySelector(".results-body .result-row .cell-name").getBoundingClientRect().width,
    table: document.querySelector(".table-scroll").scrollWidth - document.querySelector(".table-scroll").clientWidth,
    panel: document.querySelector(".preview").getBoundingClientRect().width,
  }));
  assert.ok(widths.name >= 220, `the name column keeps ${widths.name} px at 1000 wide`);
  assert.equal(widths.table, 0, "the list does not scroll sideways");
  await frameList();
  await page.screenshot({ path: join(shots, "preview-pdf-1000x700.png") });
  await page.setViewportSize({ width: 1240, height: 820 });

  // Open and Reveal do what the row menu does; Escape closes and the row keeps the focus.
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/open_file"));
  await panel.getByRole("button", { name: "Open", exact: true }).click();
  assert.match(JSON.parse((await answer).request().postData()).path, /Survey culvert report\.pdf$/);
  await page.locator(".result-row-selected").focus();
  await page.keyboard.press("Escape");
  await page.locator(".preview").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.querySelector(".cell-name")?.textContent), "Survey culvert report.pdf");
  // A click selects too; the close button closes.
  await page.locator(".results-body .cell-name", { hasText: "Survey site photo.png" }).click();
  await page.getByRole("complementary", { name: "Preview of Survey site photo.png" }).waitFor();
  await page.getByRole("button", { name: "Close preview" }).click();
  await page.locator(".preview").waitFor({ state: "detached" });
  await words.fill("");
  rmSync(folder, { recursive: true, force: true });
});

await step("clear and remove the last folder", async () => {
  await page.getByRole("button", { name: "Find files" }).click();
  await button(page, "Clear").click();
  assert.equal(await page.getByRole("heading", { name: "Best matches" }).count(), 0);
  await page.getByRole("button", { name: `Remove ${treeRoot}` }).click();
  await expectFolderNote(page, "Folder removed from the index.");
  await page.getByText("Add at least one folder before checking for files.").waitFor();
  await button(page, "Find best matches").click();
  await expectOutcome(page, "No folders selected yet. Add a folder under Look in these folders.", "info");
});

await step("no page errors, no alerts, nothing refused by the content policy", async () => {
  assert.deepEqual(record.errors, []);
  assert.deepEqual(record.dialogs, []);
  assert.deepEqual(record.csp, []);
});

await step("a notice lives 15 seconds and a new one restarts the time; a folder's error stays until dismissed", async () => {
  const { page: p, context } = await openPage({ width: 1240, height: 820 }, { clock: true });
  const folder = tempDir("corvina-e2e-notice-");
  await p.clock.runFor(1000);
  await p.getByRole("button", { name: "Add folder" }).click();
  await p.getByRole("dialog").getByLabel("Folder path").fill("/no/such/folder");
  await p.getByRole("dialog").getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(p, "Could not read folder: ", "error");
  await p.clock.runFor(60_000);
  assert.equal(await p.locator(".folder-note").count(), 1, "an error is still there after a minute");
  await p.locator(".folder-note").getByRole("button", { name: "Dismiss message" }).click();
  assert.equal(await p.locator(".folder-note").count(), 0);
  await p.getByRole("button", { name: "Add folder" }).click();
  await p.getByRole("dialog").getByLabel("Folder path").fill(folder);
  await p.getByRole("dialog").getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(p, "Folder added.", "success");
  await p.clock.runFor(9_000);
  assert.equal(await p.locator(".folder-note").count(), 0, "a confirmation fades");
  // The bar's notices: the local rules' answer twice, ten seconds apart. The page around it
  // does not move when one comes or goes.
  await p.getByRole("button", { name: "Organize", exact: true }).click();
  const layout = () => p.evaluate(() => document.querySelector(".metrics").getBoundingClientRect().top);
  const without = await layout();
  await p.getByRole("button", { name: "Use local rules", exact: true }).click();
  await expectNotice(p, "Local rules did not find any organization suggestions");
  assert.equal(await layout(), without, "the page does not move for a notice");
  // In a window too short for the page, scrolled to its end, the page's last line lies above
  // the notice rather than under it.
  await p.setViewportSize({ width: 1240, height: 480 });
  const clearance = await p.evaluate(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    const notice = document.querySelector(".notice").getBoundingClientRect();
    return notice.top - document.querySelector("main").getBoundingClientRect().bottom;
  });
  assert.ok(clearance >= 0, `the page ends ${-clearance} px under the notice`);
  await p.evaluate(() => window.scrollTo(0, 0));
  await p.setViewportSize({ width: 1240, height: 820 });
  await p.clock.runFor(10_000);
  const first = await p.locator(".notice").elementHandle();
  await p.getByRole("button", { name: "Use local rules", exact: true }).click();
  // The second answer replaces the first notice with a new one of the same words.
  await p.waitForFunction((old) => {
    const now = document.querySelector(".notice");
    return now !== null && now !== old;
  }, first);
  await p.clock.runFor(10_000); // 20 s after the first, 10 s after the second
  assert.equal(await p.locator(".notice").count(), 1);
  await p.clock.runFor(5_100);
  assert.equal(await p.locator(".notice").count(), 0);
  await p.getByRole("button", { name: "Find files", exact: true }).click();
  await p.getByRole("button", { name: `Remove ${folder}` }).click();
  await expectFolderNote(p, "Folder removed from the index.", "info");
  await context.close();
  rmSync(folder, { recursive: true, force: true });
});

await step("outside any shell (a plain file): empty, no error, the two notices", async () => {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, locale: "en-US" });
  const p = await context.newPage();
  const errors = [];
  p.on("pageerror", (e) => errors.push(e.message));
  await p.goto(pathToFileURL(join(dist, "index.html")).href);
  await p.getByText("Add at least one folder before checking for files.").waitFor();
  await p.locator(".startup").waitFor({ state: "detached" });
  assert.equal(await p.locator(".notice").count(), 0);
  assert.match(await p.getByRole("region", { name: "File index metrics" }).innerText(), /Last scan\s+Unknown/);
  await p.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote(p, "Folder selection works in the Corvina desktop app window.", "info");
  await p.getByRole("button", { name: "Find best matches" }).click();
  await expectOutcome(p, "No folders selected yet. Add a folder under Look in these folders.", "info");
  // Nothing can be set up outside the app: Organize offers the local rules and the set-up.
  await p.getByRole("button", { name: "Local search rules", exact: true }).waitFor();
  await p.getByRole("button", { name: "Organize", exact: true }).click();
  await p.getByRole("button", { name: "Set up AI", exact: true }).waitFor();
  assert.equal(await p.getByRole("button", { name: "Generate suggestions", exact: true }).count(), 0);
  await p.getByRole("button", { name: "Use local rules", exact: true }).click();
  await expectNotice(p, "Local rules did not find any organization suggestions for this index yet.", "info");
  assert.deepEqual(errors, []);
  await context.close();
});

await close();
const code = await serve.stop();
ai.close();
rmSync(dataDir, { recursive: true, force: true });
rmSync(dirname(treeRoot), { recursive: true, force: true });
rmSync(stubBin, { recursive: true, force: true });
await step("corvina serve stops cleanly on SIGTERM", async () => assert.equal(code, 0));
finish();
