// The background index as the page follows it: asked at start-up, once a second while a run
// goes on, for a few seconds after a folder is added (until its run shows), and never while
// idle. When a run ends the metrics and folder lists are read again.
import * as core from "../bridge";
import { INDEX_POLL_MS, shouldPollAgain } from "../indexStatus";
import type { IndexStatus } from "../types";
import { createStore, type Store } from "./store";

export interface IndexWatchState {
  status: IndexStatus | null;
  /** The clock the "time since" text is measured against, in Unix seconds. */
  nowSeconds: number;
}

export interface IndexWatch {
  store: Store<IndexWatchState>;
  /** Asks now and keeps asking while a run goes on. */
  start(): void;
  /** After a folder was added: keeps asking until its run has shown (or a few seconds passed). */
  watchAfterAdd(): void;
}

export interface IndexWatchOptions {
  /** Called when a run has ended, to read the metrics again. */
  onRunEnded(): void;
  now?: () => number;
  pollMs?: number;
}

/** How often "2 minutes ago" is brought up to date; no call to the core is made for it. */
const CLOCK_MS = 30_000;

export function createIndexWatch(options: IndexWatchOptions): IndexWatch {
  const now = options.now ?? (() => Date.now());
  const pollMs = options.pollMs ?? INDEX_POLL_MS;
  const store = createStore<IndexWatchState>({ status: null, nowSeconds: Math.floor(now() / 1000) });
  let timer: ReturnType<typeof setTimeout> | null = null;
  let asking = false;
  let watch: { atMs: number; finishedAt: number | null } | null = null;
  let clock: ReturnType<typeof setInterval> | null = null;

  const schedule = () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      void ask();
    }, pollMs);
  };

  const ask = async () => {
    if (asking) return;
    asking = true;
    const before = store.get().status;
    let status: IndexStatus;
    try {
      status = await core.indexStatus();
    } catch {
      // A failed question is asked again later only while a run was known to go on.
      asking = false;
      if (before?.running) schedule();
      return;
    }
    asking = false;
    store.set({ status, nowSeconds: Math.floor(now() / 1000) });
    if (before?.running && !status.running) options.onRunEnded();
    if (!status.running && status.finished_at !== null && watch && status.finished_at !== watch.finishedAt) {
      // A run that began and ended between two questions still brings new counts.
      if (!before?.running) options.onRunEnded();
    }
    if (shouldPollAgain(status, watch, now())) {
      schedule();
    } else {
      watch = null;
    }
    if (clock === null && typeof window !== "undefined") {
      clock = setInterval(() => store.set({ nowSeconds: Math.floor(now() / 1000) }), CLOCK_MS);
    }
  };

  return {
    store,
    start: () => void ask(),
    watchAfterAdd() {
      watch = { atMs: now(), finishedAt: store.get().status?.finished_at ?? null };
      if (timer === null && !asking) schedule();
    },
  };
}
