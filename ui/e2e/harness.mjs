// What the end-to-end runs and the page benchmark share: their command-line options and named
// steps, a small office tree, a loopback stand-in for the OpenAI Responses API, and
// `corvina serve` started on a free port.
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

const repo = resolve(dirname(new URL(import.meta.url).pathname), "../..");

/**
 * A journey's options: `--corvina PATH` (the built program), `--hold-read PATH` (the test tool
 * that reads the index as another program would; default: beside the program) and
 * `--screenshots DIR`.
 */
export function journeyOptions() {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : fallback;
  };
  const shots = resolve(arg("--screenshots", join(repo, "build/screenshots")));
  mkdirSync(shots, { recursive: true });
  const corvina = resolve(arg("--corvina", join(repo, "build/corvina")));
  const holdRead = resolve(arg("--hold-read", join(dirname(corvina), "corvina_hold_read")));
  return { repo, corvina, holdRead, shots };
}

/**
 * Named steps that each pass or fail on their own: a failed step prints its first stack
 * lines and the journey goes on; `finish` prints the tally and ends the process with it.
 */
export function createSteps() {
  let failures = 0;
  return {
    async step(name, fn) {
      const started = Date.now();
      try {
        await fn();
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failures += 1;
        console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n     ")}`);
      }
    },
    failed: () => failures,
    finish() {
      console.log(failures ? `${failures} step(s) failed` : "all steps passed");
      process.exit(failures ? 1 : 0);
    },
  };
}

export const NASTY_NAME = "<img src=x onerror=alert(1)>.pdf";

const DAY = 86400;

/** A small tree whose files each show one behaviour; times relative to now. */
export function makeOfficeTree(root) {
  const now = Math.floor(Date.now() / 1000);
  const files = [
    ["Jobs/Bridge-42/drawings/Bridge Deck Design rev3.dwg", 420_000, 2],
    ["Jobs/Bridge-42/drawings/bridge deck design (copy).dwg", 410_000, 40],
    ["Jobs/Bridge-42/drawings/Bridge Deck Design rev10.dwg", 430_000, 1],
    ["Jobs/Bridge-42/calcs/Drainage Estimate.xlsx", 52_000, 1],
    ["Jobs/Bridge-42/calcs/retaining wall calc.xlsx", 61_000, 5],
    ["Jobs/Bridge-42/reports/Final Report.docx", 880_000, 12],
    ["Jobs/Bridge-42/reports/" + NASTY_NAME, 2_048, 3],
    ["Jobs/Road-7/site photo 1.jpg", 2_400_000, 20],
    ["Jobs/Road-7/site photo 2.jpg", 2_300_000, 20],
    ["Jobs/Road-7/notes.txt", 900, 60],
    ["Downloads/old tender.pdf", 1_500_000, 400],
    ["Downloads/invoice 2023.pdf", 120_000, 500],
  ];
  // A folder without files: the folder filter shows it as "Not indexed".
  mkdirSync(join(root, "Archive"), { recursive: true });
  for (const [rel, size, ageDays] of files) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.alloc(size, 120));
    const t = now - ageDays * DAY;
    utimesSync(path, t, t);
  }
  return root;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

function reply(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(typeof body === "string" ? body : JSON.stringify(body));
}

/**
 * An OpenAI Responses API on loopback. `state.mode` decides every answer: "ok" answers the
 * schema the request names; "down" answers 500; "busy" answers 429; "slow" answers as "ok"
 * after `state.delayMs` (4 s by default).
 */
export function startAiServer() {
  const state = { mode: "ok", requests: [], authorizations: [] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {
        return reply(res, 400, { error: "bad json" });
      }
      const schema = request?.text?.format?.name;
      state.requests.push(schema);
      state.authorizations.push(req.headers.authorization ?? null);
      if (state.mode === "down") return reply(res, 500, "boom");
      if (state.mode === "busy") return reply(res, 429, { error: { message: "Rate limit reached" } });
      if (state.mode === "slow") {
        // A slow model: the answer comes, but long after the user stopped waiting for it.
        const text = schema === "search_interpretation" ? interpretation(request) : suggestions(request);
        setTimeout(() => reply(res, 200, { output: [{ type: "message", content: [{ type: "output_text", text }] }] }), state.delayMs ?? 4000);
        return;
      }
      const text =
        schema === "search_interpretation"
          ? interpretation(request)
          : schema === "cleanup_suggestions"
            ? suggestions(request)
            : null;
      if (text === null) return reply(res, 400, { error: "unknown schema" });
      reply(res, 200, { output: [{ type: "message", content: [{ type: "output_text", text }] }] });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ state, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    ),
  );
}

function interpretation(request) {
  const user = String(request.input?.[1]?.content ?? "").toLowerCase();
  if (user.includes("drainage")) {
    return JSON.stringify({ keywords: "drainage", extensions: ["xlsx"], rough_time: null });
  }
  return JSON.stringify({ keywords: null, extensions: [], rough_time: null });
}

/** Proposes a move, a stash and a rename over the files the prompt lists. */
function suggestions(request) {
  const user = String(request.input?.[1]?.content ?? "");
  const list = JSON.parse(user.slice(user.indexOf("Files:\n") + "Files:\n".length));
  const find = (re) => list.find((f) => re.test(f.name));
  const photo = list.filter((f) => /site photo/.test(f.name));
  const tender = find(/old tender/);
  const notes = find(/notes\.txt/);
  const out = [];
  if (photo.length) {
    out.push({
      kind: "Project files",
      action: "move",
      title: "Move site photos into Road-7 photos",
      reason: "Site photos sit loose in the job folder.",
      suggested_name: null,
      suggested_folder: `${photo[0].folder}/photos`,
      warning: null,
      file_indices: photo.map((f) => f.index),
    });
  }
  if (tender) {
    out.push({
      kind: "Old downloads",
      action: "stash",
      title: "Stash the old tender download",
      reason: "It has not been opened for more than a year.",
      suggested_name: null,
      suggested_folder: null,
      warning: "Check that the tender is closed before stashing it.",
      file_indices: [tender.index],
    });
  }
  if (notes) {
    out.push({
      kind: "Unclear names",
      action: "rename",
      title: "Give the Road-7 notes a clearer name",
      reason: "notes.txt says little about what it holds.",
      suggested_name: "Road-7 site notes.txt",
      suggested_folder: null,
      warning: null,
      file_indices: [notes.index],
    });
  }
  return JSON.stringify({ suggestions: out });
}

/** Starts `corvina serve --port 0` and resolves with the address it prints. */
export function startServe(corvina, dataDir, env) {
  const child = spawn(corvina, ["serve", "--port", "0", "--data-dir", dataDir], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`corvina serve printed no address: ${out}`)), 15000);
    child.on("exit", (code) => reject(new Error(`corvina serve exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /Corvina is running at (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32})/.exec(out);
      if (m) {
        clearTimeout(timer);
        const stop = () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done(child.exitCode);
            child.removeAllListeners("exit");
            child.on("exit", (code) => done(code));
            child.kill("SIGTERM");
          });
        resolve({ url: m[1], origin: new URL(m[1]).origin, stop });
      }
    });
  });
}
