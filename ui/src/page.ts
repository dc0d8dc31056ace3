// Page state and every user action with its calls, in the order the core expects them.
// Views only render this state and call these actions.
import { useCallback, useEffect, useRef, useState } from "react";
import * as core from "./bridge";
import type {
  CleanupSuggestion,
  DashboardStats,
  FileRecord,
  FolderOption,
  OrganizationAction,
  ScanRoot,
  ScanSummary,
  SearchRequest,
} from "./types";
import { formatCount } from "./format";
import {
  COMMON_EXTENSIONS,
  EMPTY_FORM,
  buildBaseRequest,
  composeAiText,
  foldInterpretation,
  interpretationNote,
  mergeFileTypes,
  type Interpretation,
  type SearchForm,
} from "./search";
import { generationFailureNotice } from "./organize";

export type NoticeKind = "success" | "error" | "info";
export interface Notice {
  id: number;
  kind: NoticeKind;
  message: string;
}
export type View = "find" | "organize";

export const NOTICE_LIFETIME_MS = 15_000;
export const SUGGESTION_LIMIT = 8;

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}

function nextFrames(count: number): Promise<void> {
  return new Promise((resolve) => {
    const step = (left: number) => {
      if (left === 0) resolve();
      else requestAnimationFrame(() => step(left - 1));
    };
    step(count);
  });
}

/** A modal question or path prompt the page shows itself; `resolve` ends it. */
export type Prompt =
  | { kind: "confirm"; text: string; resolve: (yes: boolean) => void }
  | { kind: "folder"; resolve: (path: string | null) => void };

export function usePage() {
  const [roots, setRoots] = useState<ScanRoot[]>([]);
  const [stats, setStats] = useState<DashboardStats | null>(null);
  const [fileTypes, setFileTypes] = useState<string[]>(() => mergeFileTypes(COMMON_EXTENSIONS));
  const [folderOptions, setFolderOptions] = useState<FolderOption[]>([]);
  const [selectedFolder, setSelectedFolder] = useState("");
  const [results, setResults] = useState<FileRecord[]>([]);
  const [resultsShown, setResultsShown] = useState(false);
  const [lastRequest, setLastRequest] = useState<SearchRequest | null>(null);
  const [lastScan, setLastScan] = useState<ScanSummary | null>(null);
  const [suggestions, setSuggestions] = useState<CleanupSuggestion[]>([]);
  const [suggestionsOpen, setSuggestionsOpen] = useState(false);
  const [suggestionsLoading, setSuggestionsLoading] = useState(false);
  const [suggestionsSource, setSuggestionsSource] = useState<"ai" | "local">("ai");
  const [applyingId, setApplyingId] = useState<string | null>(null);
  const [history, setHistory] = useState<OrganizationAction[]>([]);
  const [form, setForm] = useState<SearchForm>(EMPTY_FORM);
  const [fileTypeMenuOpen, setFileTypeMenuOpen] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [view, setView] = useState<View>("find");
  const [startupLoading, setStartupLoading] = useState(true);
  const [searching, setSearching] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const noticeCounter = useRef(0);

  const showNotice = useCallback((kind: NoticeKind, message: string) => {
    noticeCounter.current += 1;
    setNotice({ id: noticeCounter.current, kind, message });
  }, []);
  const showError = useCallback(
    (failure: unknown) => showNotice("error", messageOf(failure)),
    [showNotice],
  );
  const dismissNotice = useCallback(() => setNotice(null), []);

  // Each notice lives 15 seconds; a new notice (new id) starts its own 15 seconds.
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const refreshIndexViews = useCallback(async (folder: string) => {
    const [nextStats, extensions, folders] = await Promise.all([
      core.dashboardStats(),
      core.listFileExtensions(),
      core.listFolderChildren(folder === "" ? null : folder),
    ]);
    setStats(nextStats);
    setFileTypes(mergeFileTypes(extensions));
    setFolderOptions(folders);
  }, []);

  const reloadFileTypes = useCallback(async () => {
    setFileTypes(mergeFileTypes(await core.listFileExtensions()));
  }, []);
  const reloadTopFolders = useCallback(async () => {
    setFolderOptions(await core.listFolderChildren(null));
  }, []);
  const reloadHistory = useCallback(async () => {
    setHistory(await core.listOrganizationActions());
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const [nextRoots, nextStats] = await Promise.all([
          core.listScanRoots(),
          core.dashboardStats(),
        ]);
        setRoots(nextRoots);
        setResults([]);
        setStats(nextStats);
        // Each reload stores its own answer; one failure leaves the others' lists in place.
        const outcomes = await Promise.allSettled([
          reloadFileTypes(),
          reloadTopFolders(),
          reloadHistory(),
        ]);
        const failed = outcomes.find((o) => o.status === "rejected");
        if (failed && failed.status === "rejected") showError(failed.reason);
      } catch (failure) {
        showError(failure);
      } finally {
        setStartupLoading(false);
      }
    })();
  }, [reloadFileTypes, reloadTopFolders, reloadHistory, showError]);

  const askFolderPath = useCallback(
    () => new Promise<string | null>((resolve) => setPrompt({ kind: "folder", resolve })),
    [],
  );
  const askConfirm = useCallback(
    (text: string) => new Promise<boolean>((resolve) => setPrompt({ kind: "confirm", text, resolve })),
    [],
  );
  const answerPrompt = useCallback(() => setPrompt(null), []);

  const addFolder = useCallback(async () => {
    const picker = core.folderPickerKind();
    if (picker === "none") {
      showNotice("info", "Folder selection works in the Corvina desktop app window.");
      return;
    }
    try {
      const path = picker === "native" ? await core.pickFolderNatively() : await askFolderPath();
      if (typeof path !== "string" || path.trim() === "") return;
      setRoots(await core.addScanRoot(path.trim()));
      showNotice("success", "Folder added. It will be checked when you search.");
      await refreshIndexViews("");
    } catch (failure) {
      showError(failure);
    }
  }, [askFolderPath, refreshIndexViews, showError, showNotice]);

  const removeFolder = useCallback(
    async (root: ScanRoot) => {
      try {
        setRoots(await core.removeScanRoot(root.id));
        showNotice("info", "Folder removed from the index.");
        setResults([]);
        setResultsShown(false);
        await refreshIndexViews(selectedFolder);
      } catch (failure) {
        showError(failure);
      }
    },
    [refreshIndexViews, selectedFolder, showError, showNotice],
  );

  const runSearch = useCallback(async () => {
    setSearching(true);
    setLastScan(null);
    try {
      if (roots.length === 0) {
        showNotice("info", "No folders selected yet. Add a folder under Look in these folders.");
        return;
      }
      const base = buildBaseRequest(form, selectedFolder);
      const aiText = composeAiText(form.keywords, form.description);
      let request = base;
      let outcome: Interpretation = "not needed";
      if (aiText !== null) {
        try {
          ({ request, outcome } = foldInterpretation(base, form, await core.aiInterpretSearch(aiText)));
        } catch {
          request = base;
          outcome = "unavailable";
        }
      }
      setLastRequest(request);
      const summary = await core.scanForSearch(request);
      setLastScan(summary);
      await refreshIndexViews(selectedFolder);
      const found = await core.searchFiles(request);
      setResults(found);
      setSuggestions([]);
      setSuggestionsOpen(false);
      setResultsShown(true);
      const note = interpretationNote(outcome);
      const withNote = (text: string) => (note ? `${text} ${note}` : text);
      if (found.length > 0) {
        const kind = summary.errors.length === 0 && outcome === "interpreted" ? "success" : "info";
        showNotice(kind, withNote(`Found ${formatCount(found.length)} likely matches.`));
      } else {
        showNotice("info", withNote("No matching files found yet. Try fewer search details."));
      }
    } catch (failure) {
      showError(failure);
    } finally {
      setSearching(false);
    }
  }, [form, refreshIndexViews, roots.length, selectedFolder, showError, showNotice]);

  const selectFolder = useCallback(
    async (path: string) => {
      setSelectedFolder(path);
      try {
        const [folders, found] = await Promise.all([
          core.listFolderChildren(path === "" ? null : path),
          core.searchFiles({ ...(lastRequest ?? {}), folder_path: path }),
        ]);
        setFolderOptions(folders);
        setResults(found);
      } catch (failure) {
        showError(failure);
      }
    },
    [lastRequest, showError],
  );

  const clear = useCallback(async () => {
    setForm(EMPTY_FORM);
    setSelectedFolder("");
    setFileTypeMenuOpen(false);
    setResults([]);
    setSuggestions([]);
    setLastRequest(null);
    setSuggestionsOpen(false);
    setLastScan(null);
    setResultsShown(false);
    try {
      await reloadTopFolders();
      await refreshIndexViews("");
    } catch (failure) {
      showError(failure);
    }
  }, [refreshIndexViews, reloadTopFolders, showError]);

  const reveal = useCallback(
    async (path: string) => {
      try {
        await core.revealFile(path);
      } catch (failure) {
        showError(failure);
      }
    },
    [showError],
  );

  /** Shared by "Generate suggestions" (AI) and "Use local rules" (the index's own rules). */
  const loadSuggestions = useCallback(
    async (source: "ai" | "local") => {
      setSuggestionsLoading(true);
      setSuggestionsSource(source);
      setSuggestionsOpen(true);
      try {
        await nextFrames(2);
        const answer =
          source === "ai"
            ? await core.aiCleanupSuggestions(SUGGESTION_LIMIT)
            : await core.cleanupSuggestions(SUGGESTION_LIMIT);
        setSuggestions(answer);
        if (answer.length === 0) {
          showNotice(
            "info",
            source === "ai"
              ? "AI did not find any organization suggestions for this index yet."
              : "Local rules did not find any organization suggestions for this index yet.",
          );
        }
      } catch (failure) {
        setSuggestions([]);
        setSuggestionsOpen(false);
        if (source === "ai") {
          console.warn("Corvina AI organization suggestions failed", failure);
          showNotice("info", generationFailureNotice(messageOf(failure)));
        } else {
          showError(failure);
        }
      } finally {
        setSuggestionsLoading(false);
      }
    },
    [showError, showNotice],
  );

  const refreshAfterChange = useCallback(
    async (withHistory: boolean) => {
      const work: Promise<unknown>[] = [refreshIndexViews(selectedFolder)];
      if (withHistory) work.unshift(reloadHistory());
      if (lastRequest) work.push(core.searchFiles(lastRequest).then(setResults));
      await Promise.all(work);
    },
    [lastRequest, refreshIndexViews, reloadHistory, selectedFolder],
  );

  const accept = useCallback(
    async (suggestion: CleanupSuggestion) => {
      setApplyingId(suggestion.id);
      try {
        const action = await core.executeCleanupSuggestion(
          suggestion,
          suggestion.reason === "" ? null : suggestion.reason,
        );
        showNotice("success", `Applied suggestion: ${action.title}`);
        setSuggestions((list) => list.filter((s) => s.id !== suggestion.id));
        await refreshAfterChange(true);
      } catch (failure) {
        showError(failure);
      } finally {
        setApplyingId(null);
      }
    },
    [refreshAfterChange, showError, showNotice],
  );

  const dismissSuggestion = useCallback((id: string) => {
    setSuggestions((list) => list.filter((s) => s.id !== id));
  }, []);

  const revert = useCallback(
    async (id: number) => {
      try {
        setHistory(await core.revertOrganizationAction(id));
        showNotice("success", "Reverted the selected Corvina change.");
        await refreshAfterChange(false);
      } catch (failure) {
        showError(failure);
      }
    },
    [refreshAfterChange, showError, showNotice],
  );

  return {
    roots, stats, fileTypes, folderOptions, selectedFolder, results, resultsShown, lastScan,
    suggestions, suggestionsOpen, suggestionsLoading, suggestionsSource, applyingId, history, form, setForm,
    fileTypeMenuOpen, setFileTypeMenuOpen, advancedOpen, setAdvancedOpen, view, setView,
    startupLoading, searching, notice, dismissNotice, showNotice, prompt, answerPrompt, askConfirm,
    addFolder, removeFolder, runSearch, selectFolder, clear, reveal, loadSuggestions, accept,
    dismissSuggestion, revert,
  };
}

export type Page = ReturnType<typeof usePage>;
