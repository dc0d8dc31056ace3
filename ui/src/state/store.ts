// The page's state lives in small stores outside React: each view's hook subscribes to the
// stores it shows, and the actions that change them are plain functions, so the logic runs in
// Vitest without a browser.
import { useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  /** Merges a patch (or the patch a function makes from the current state) and notifies. */
  set(patch: Partial<S> | ((current: S) => Partial<S>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const change = typeof patch === "function" ? patch(state) : patch;
      state = { ...state, ...change };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore<S>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, store.get);
}

/**
 * Request ordering for one piece of state that several reads fill (the results, the folder
 * options …). Each read takes a ticket when it is issued; its answer is stored only when no
 * answer of a later ticket was stored before it, so a slow earlier answer never overwrites a
 * newer one.
 */
export interface Sequence {
  issue(): number;
  /** True (and the ticket becomes the stored one) when the answer of `ticket` may be stored. */
  settle(ticket: number): boolean;
  /** True while no later ticket has been issued: for a flow that stops once overtaken. */
  current(ticket: number): boolean;
}

export function createSequence(): Sequence {
  let issued = 0;
  let stored = 0;
  return {
    issue: () => ++issued,
    settle(ticket) {
      if (ticket < stored) return false;
      stored = ticket;
      return true;
    },
    current: (ticket) => ticket === issued,
  };
}
