// The background index as the page follows it: asked at start-up, once a second while a run
// goes on or seen changes wait to be written, for a few seconds after a folder is added (until
// its run shows), every few seconds while the folders are watched (so the line turns to
// "Catching up" or moves a network folder's time on its own), before a search (which skips
// its walk when the index is current), and never while idle and unwatched. When a run ends the
// metrics and folder lists are read again.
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
  /** Asks now and answers the status (null when the question failed); the line follows it. */
  askNow(): Promise<IndexStatus | null>;
}

export interface IndexWatchOptions {
  /** Called when a run has ended, to read the metrics again. */
  onRunEnded(): void;
  now?: () => number;
  pollMs?: number;
  watchingPollMs?: number;
}

/** How often "2 minutes ago" is brought up to date; no call to the core is made for it. */
const CLOCK_MS = 30_000;
/** While watching: how often the page asks whether changes are waiting or a check is done. */
export const WATCHING_POLL_MS = 15_000;

export function createIndexWatch(options: IndexWatchOptions): IndexWatch {
  const now = options.now ?? (() => Date.now());
  const pollMs = options.pollMs ?? INDEX_POLL_MS;
  const store = createStore<IndexWatchState>({ status: null, nowSeconds: Math.floor(now() / 1000) });
  let timer: ReturnType<typeof setTimeout> | null = null;
  let asking = false;
  let watch: { atMs: number; finishedAt: number | null } | null = null;
  let clock: ReturnType<typeof setInterval> | null = null;

  let slow: ReturnType<typeof setTimeout> | null = null;
  const watchingPollMs = options.watchingPollMs ?? WATCHING_POLL_MS;

  const schedule = () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      void ask();
    }, pollMs);
  };

  const scheduleSlow = () => {
    if (slow !== null || typeof window === "undefined") return;
    slow = setTimeout(() => {
      slow = null;
      void ask();
    }, watchingPollMs);
  };

  const question = async (): Promise<IndexStatus | null> => {
    try {
      return await core.indexStatus();
    } catch {
      return null;
    }
  };

  const ask = async () => {
    if (asking) return;
    asking = true;
    const before = store.get().status;
    const answer = await question();
    asking = false;
    if (answer === null) {
      // A failed question is asked again later only while a run was known to go on.
      if (before?.running) schedule();
      return;
    }
    follow(before, answer);
  };

  const follow = (before: IndexStatus | null, status: IndexStatus) => {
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
      if (status.watching) scheduleSlow();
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
    async askNow() {
      const before = store.get().status;
      const status = await question();
      if (status !== null) follow(before, status);
      return status;
    },
  };
}
