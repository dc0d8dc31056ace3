// The frame every view shares: the active view, the notice bar, the page's own modal prompt
// and the start-up flag.
import { createStore, type Store } from "./store";
import * as core from "../bridge";

export type NoticeKind = "success" | "error" | "info";
/** A button a notice may carry, such as "Search again" under a file that is gone. */
export interface NoticeAction {
  label: string;
  run(): void;
}
export interface Notice {
  id: number;
  kind: NoticeKind;
  message: string;
  action?: NoticeAction;
}
export type View = "find" | "organize";

/** A modal question or path prompt the page shows itself; `resolve` ends it. */
export type Prompt =
  | { kind: "confirm"; text: string; resolve: (yes: boolean) => void }
  | { kind: "folder"; resolve: (path: string | null) => void };

export const NOTICE_LIFETIME_MS = 15_000;

export interface FrameState {
  view: View;
  notice: Notice | null;
  prompt: Prompt | null;
  startupLoading: boolean;
}

export interface Frame {
  store: Store<FrameState>;
  setView(view: View): void;
  showNotice(kind: NoticeKind, message: string, action?: NoticeAction): void;
  /** An error notice with the failure's message, unchanged. */
  showError(failure: unknown): void;
  dismissNotice(): void;
  askConfirm(text: string): Promise<boolean>;
  askFolderPath(): Promise<string | null>;
  answerPrompt(): void;
  /** Shows a file in the system file browser; a failure is an error notice. */
  reveal(path: string): Promise<void>;
}

export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}

export function createFrame(): Frame {
  const store = createStore<FrameState>({
    view: "find",
    notice: null,
    prompt: null,
    startupLoading: true,
  });
  let noticeCount = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const showNotice = (kind: NoticeKind, message: string, action?: NoticeAction) => {
    // A notice lives 15 seconds and a new notice starts its own 15 seconds; an error stays
    // until it is dismissed or replaced, so that it cannot vanish before it is read.
    stopTimer();
    noticeCount += 1;
    store.set({ notice: action ? { id: noticeCount, kind, message, action } : { id: noticeCount, kind, message } });
    if (kind === "error") return;
    timer = setTimeout(() => {
      timer = null;
      store.set({ notice: null });
    }, NOTICE_LIFETIME_MS);
  };

  return {
    store,
    setView: (view) => store.set({ view }),
    showNotice,
    showError: (failure) => showNotice("error", messageOf(failure)),
    dismissNotice() {
      stopTimer();
      store.set({ notice: null });
    },
    askConfirm: (text) =>
      new Promise<boolean>((resolve) => store.set({ prompt: { kind: "confirm", text, resolve } })),
    askFolderPath: () =>
      new Promise<string | null>((resolve) => store.set({ prompt: { kind: "folder", resolve } })),
    answerPrompt: () => store.set({ prompt: null }),
    async reveal(path) {
      try {
        await core.revealFile(path);
      } catch (failure) {
        showNotice("error", messageOf(failure));
      }
    },
  };
}
