// The page's models, made once per window, and its start-up. Each view reads them through its
// own hook (useFrame, useFindFiles, useOrganize), which hands the view only what it uses.
import { useEffect, useState } from "react";
import { currentTransport } from "../bridge";
import { firstFrameDrawn } from "../firstFrame";
import { createFileActions, type FileActions } from "./fileActions";
import { createFindFiles, type FindFilesModel } from "./findFiles";
import { createFrame, type Frame } from "./frame";
import { createIndexViews, type IndexViews } from "./indexViews";
import { createIndexWatch, type IndexWatch } from "./indexWatch";
import { createOrganize, type OrganizeModel } from "./organize";

export interface PageModels {
  frame: Frame;
  index: IndexViews;
  organize: OrganizeModel;
  find: FindFilesModel;
  files: FileActions;
  indexWatch: IndexWatch;
}

export function createPage(): PageModels {
  const frame = createFrame();
  const index = createIndexViews();
  const organize = createOrganize(frame, index);
  const indexWatch = createIndexWatch({
    onRunEnded: () => void index.refreshIndexViews().catch(() => undefined),
  });
  const find = createFindFiles(frame, index, organize.closeSuggestions, indexWatch.watchAfterAdd, indexWatch.askNow);
  const files = createFileActions(() => {
    frame.setView("find");
    void find.runSearch();
  });
  return { frame, index, organize, find, files, indexWatch };
}

/** Start-up: roots and stats, then file types, top folders and history; loading ends in any case. */
export async function startPage({ frame, index, organize, indexWatch }: PageModels): Promise<void> {
  try {
    await index.loadRootsAndStats();
    // Each reload stores its own answer; one failure leaves the others' lists in place.
    const outcomes = await Promise.allSettled([
      index.reloadFileTypes(),
      index.reloadTopFolders(),
      organize.reloadHistory(),
    ]);
    const failed = outcomes.find((o) => o.status === "rejected");
    if (failed && failed.status === "rejected") frame.showError(failed.reason);
  } catch (failure) {
    frame.showError(failure);
  } finally {
    frame.store.set({ startupLoading: false });
    // The background index is followed once the page's own lists are in.
    indexWatch.start();
  }
}

const started = new WeakSet<PageModels>();

/** The models of this window, started once (StrictMode runs effects twice in development). */
export function usePage(): PageModels {
  const [page] = useState(createPage);
  useEffect(() => {
    if (started.has(page)) return;
    started.add(page);
    // The window starts after its first frame (see firstFrame.ts); elsewhere at once, as a
    // page in a hidden tab draws no frame until it is shown.
    const ready = currentTransport().firstPaint ? firstFrameDrawn : Promise.resolve();
    void ready.then(() => startPage(page));
  }, [page]);
  return page;
}
