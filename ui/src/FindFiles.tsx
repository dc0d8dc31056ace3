import {
  ArrowDown,
  ArrowUp,
  ArrowUpDown,
  ChevronDown,
  ChevronRight,
  Ellipsis,
  FastForward,
  FileSearch,
  FileText,
  Folder,
  FolderOpen,
  Plus,
  Search,
  Trash2,
  TriangleAlert,
} from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { DismissButton } from "./DismissButton";
import { PreviewPanel } from "./Preview";
import { RowMenu, type RowMenuActions, type RowMenuPlace } from "./RowMenu";
import { AiPill } from "./AiStatus";
import { Thinking } from "./Logo";
import type { FindFilesView as Page } from "./state/hooks";
import type { FileRecord } from "./types";
import type { RowFeedback } from "./state/fileActions";
import { CHANGES_POLL_MS } from "./state/indexViews";
import { pageLabel, passageParts } from "./snippet";
import { crumbsFrom, folderChoices, narrowResults } from "./folderFilter";
import { folderDisplayName, folderOf, formatCount, formatDateTime, formatSize } from "./format";
import {
  INITIAL_SORT,
  TIME_PRESETS,
  countOf,
  fileTime,
  fileTypeButtonLabel,
  fileTypeLabel,
  makeCollator,
  nextSort,
  INSIDE_HEADING,
  resultsHeading,
  sortResults,
  type SortColumn,
} from "./search";

function Folders({ page }: { page: Page }) {
  const pending = page.pendingScan;
  return (
    <section className="subsection" aria-labelledby="folders-title">
      <div className="subsection-head">
        <div>
          <h3 id="folders-title" className="subsection-title">
            Look in these folders
          </h3>
          <p className="muted">Choose the places where you usually save project files.</p>
        </div>
        <div className="folders-actions">
          {/* Beside the button it answers, in the room the row already has. */}
          <div className="folder-note-region" role="status">
            {page.folderNote && (
              <span
                className={`folder-note folder-note-${page.folderNote.kind}`}
                role={page.folderNote.kind === "error" ? "alert" : undefined}
              >
                <span className="folder-note-text">{page.folderNote.text}</span>
                {page.folderNote.kind === "error" && (
                  <DismissButton onDismiss={page.dismissFolderNote} />
                )}
              </span>
            )}
          </div>
          <button type="button" className="button ghost" onClick={() => void page.addFolder()}>
            <Plus size={16} aria-hidden="true" />
            Add folder
          </button>
        </div>
      </div>
      {page.roots.length > 0 ? (
        <ul className="chips">
          {page.roots.map((root) => (
            <li key={root.id} className="chip">
              <FolderOpen size={20} className="chip-icon" aria-hidden="true" />
              <div className="chip-text" title={root.path}>
                <strong className="ellipsis">{folderDisplayName(root.path)}</strong>
                <span className="ellipsis small muted">{root.path}</span>
              </div>
              {pending && <span className="badge badge-amber">Pending scan</span>}
              <button
                type="button"
                className="icon-button danger"
                title="Remove folder"
                aria-label={`Remove ${root.path}`}
                onClick={() => void page.removeFolder(root)}
              >
                <Trash2 size={16} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <div className="empty-box">
          <Folder size={20} aria-hidden="true" />
          <span>Add at least one folder before checking for files.</span>
        </div>
      )}
    </section>
  );
}

function FileTypeMenu({ page }: { page: Page }) {
  const selected = page.form.fileTypes;
  const toggle = (ext: string) =>
    page.setForm((f) => ({
      ...f,
      fileTypes: f.fileTypes.includes(ext)
        ? f.fileTypes.filter((e) => e !== ext)
        : [...f.fileTypes, ext],
    }));
  return (
    <div className="field">
      <span className="field-label" id="file-type-label">
        File type
      </span>
      <div className="dropdown">
        <button
          type="button"
          className="select-button"
          aria-labelledby="file-type-label file-type-value"
          aria-expanded={page.fileTypeMenuOpen}
          aria-controls="file-type-menu"
          onClick={page.toggleFileTypeMenu}
        >
          <span id="file-type-value" className="ellipsis">
            {fileTypeButtonLabel(selected)}
          </span>
          <ChevronDown size={16} aria-hidden="true" />
        </button>
        {page.fileTypeMenuOpen && (
          <div id="file-type-menu" className="dropdown-menu" role="group" aria-label="File types">
            <label className="check">
              <input
                type="checkbox"
                checked={selected.length === 0}
                onChange={() => page.setForm((f) => ({ ...f, fileTypes: [] }))}
              />
              Any file type
            </label>
            {page.fileTypes.map((ext) => (
              <label key={ext} className="check">
                <input
                  type="checkbox"
                  checked={selected.includes(ext)}
                  onChange={() => toggle(ext)}
                />
                .{ext}
              </label>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function AdvancedFilters({ page }: { page: Page }) {
  const custom = page.form.timePreset === "custom range";
  return (
    <div className="advanced">
      <button
        type="button"
        className="disclosure"
        aria-expanded={page.advancedOpen}
        aria-controls="advanced-filters"
        onClick={page.toggleAdvanced}
      >
        Advanced filters
        <ChevronDown size={16} aria-hidden="true" className="disclosure-chevron" />
      </button>
      {page.advancedOpen && (
        <div id="advanced-filters" className="grid-2">
          <FileTypeMenu page={page} />
          <label className="field">
            <span className="field-label">Last saved / modified</span>
            <select
              className="input"
              value={page.form.timePreset}
              onChange={(e) => page.setForm((f) => ({ ...f, timePreset: e.target.value }))}
            >
              {TIME_PRESETS.map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span className="field-label">From date</span>
            <input
              className="input"
              type="date"
              disabled={!custom}
              value={page.form.fromDate}
              onChange={(e) => page.setForm((f) => ({ ...f, fromDate: e.target.value }))}
            />
          </label>
          <label className="field">
            <span className="field-label">To date</span>
            <input
              className="input"
              type="date"
              disabled={!custom}
              value={page.form.toDate}
              onChange={(e) => page.setForm((f) => ({ ...f, toDate: e.target.value }))}
            />
          </label>
        </div>
      )}
    </div>
  );
}

/** Ctrl+F, and "/" outside a text field, put the cursor in the search words. */
function useSearchShortcut(field: React.RefObject<HTMLInputElement | null>) {
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      const typing =
        target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ||
        target instanceof HTMLSelectElement || target?.isContentEditable === true;
      const find = (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "f";
      if (!find && !(event.key === "/" && !typing && !event.ctrlKey && !event.metaKey && !event.altKey)) return;
      if (!field.current) return;
      event.preventDefault();
      field.current.focus();
      field.current.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [field]);
}

function SearchPanel({ page }: { page: Page }) {
  const keywords = useRef<HTMLInputElement>(null);
  useSearchShortcut(keywords);
  // The page opens with the cursor where a search starts.
  useEffect(() => {
    keywords.current?.focus({ preventScroll: true });
  }, []);
  return (
    <section className="panel" aria-labelledby="find-title">
      <div className="panel-head">
        <div>
          <h2 id="find-title" className="panel-title">
            Find a file
          </h2>
          <p className="muted">
            Tell the app where to look and any details you remember. Every field is optional.
          </p>
        </div>
        <button type="button" className="button ghost" onClick={() => void page.clear()}>
          Clear
        </button>
      </div>
      <form
        className="panel-body"
        onSubmit={(e) => {
          e.preventDefault();
          void page.runSearch();
        }}
      >
        <Folders page={page} />
        <div className="grid-2">
          <label className="field">
            <span className="field-label">Keywords</span>
            <input
              ref={keywords}
              className="input"
              type="search"
              aria-keyshortcuts="Control+F /"
              placeholder="retaining wall, estimate, final"
              value={page.form.keywords}
              onChange={(e) => page.setForm((f) => ({ ...f, keywords: e.target.value }))}
            />
          </label>
          <label className="field">
            <span className="field-label">Description</span>
            <input
              className="input"
              type="search"
              placeholder="Drainage spreadsheet from yesterday"
              value={page.form.description}
              onChange={(e) => page.setForm((f) => ({ ...f, description: e.target.value }))}
            />
          </label>
        </div>
        <AdvancedFilters page={page} />
        <div className="actions-row">
          <button type="submit" className="button primary">
            {page.searching ? (
              <>
                <Thinking size={24} />
                Checking folders
              </>
            ) : (
              <>
                <Search size={16} aria-hidden="true" />
                Find best matches
              </>
            )}
          </button>
          {page.interpreting && (
            <button type="button" className="button ghost" onClick={page.skipAi}>
              <FastForward size={16} aria-hidden="true" />
              Skip AI
            </button>
          )}
          <AiPill />
        </div>
        {/* Without a results panel the search's word goes under its button. */}
        {!page.resultsShown && <SearchOutcome page={page} />}
        {page.unreadableLine && (
          <p className="scan-warning">
            <TriangleAlert size={15} aria-hidden="true" />
            {page.unreadableLine}
          </p>
        )}
        {page.searching && (
          <div className="inline-status" role="status">
            <Thinking />
            <div>
              <strong>Checking folders</strong>
              <p className="muted">Corvina is matching names, dates, file types, and folders.</p>
            </div>
          </div>
        )}
      </form>
    </section>
  );
}

function FolderFilter({ page, collator }: { page: Page; collator: Intl.Collator }) {
  const selected = page.selectedFolder;
  const crumbs = crumbsFrom(selected, page.roots);
  // The folders of every file shown, found by name or inside.
  const listed = useMemo(() => [...page.results, ...page.inside], [page.results, page.inside]);
  const choices = folderChoices(listed, page.roots, selected, collator);
  return (
    <section className="folder-filter" aria-label="Filter by folder">
      <div className="subsection-head">
        <div>
          <h3 className="subsection-title">Filter by folder</h3>
          <p className="muted">
            Select a folder to narrow the results. Open a folder to see its subfolders.
          </p>
        </div>
        {selected && (
          <button type="button" className="button ghost" onClick={() => void page.selectFolder("")}>
            All folders
          </button>
        )}
      </div>
      {selected && (
        <nav className="crumbs" aria-label="Selected folder path">
          <button type="button" className="crumb" onClick={() => void page.selectFolder("")}>
            All
          </button>
          {crumbs.map((crumb, i) => (
            <span key={crumb.path} className="crumb-step">
              <ChevronRight size={14} aria-hidden="true" className="muted" />
              <button
                type="button"
                className={i === crumbs.length - 1 ? "crumb crumb-last" : "crumb"}
                aria-current={i === crumbs.length - 1 ? "location" : undefined}
                title={crumb.path}
                onClick={() => void page.selectFolder(crumb.path)}
              >
                {crumb.name}
              </button>
            </span>
          ))}
        </nav>
      )}
      {choices.length > 0 ? (
        <div className="folder-grid">
          {choices.map((option) => (
            <button
              key={option.path}
              type="button"
              className="folder-option"
              title={option.path}
              onClick={() => void page.selectFolder(option.path)}
            >
              <FolderOpen size={16} aria-hidden="true" className="folder-option-icon" />
              <span className="ellipsis folder-option-name">{option.name}</span>
              <span className="visually-hidden">, </span>
              <span className="folder-count">
                {formatCount(option.count)}
                <span className="visually-hidden">{option.count === 1 ? " result" : " results"}</span>
              </span>
            </button>
          ))}
        </div>
      ) : (
        <div className="empty-box">
          <Folder size={20} aria-hidden="true" />
          <span>
            {selected
              ? "No deeper folders hold results here."
              : "Folders will appear after Corvina checks your selected folders."}
          </span>
        </div>
      )}
    </section>
  );
}

const COLUMNS: { column: Exclude<SortColumn, "best">; label: string }[] = [
  { column: "name", label: "Name" },
  { column: "type", label: "Type" },
  { column: "modified", label: "Modified" },
  { column: "size", label: "Size" },
  { column: "location", label: "Location" },
];

interface RowProps {
  file: FileRecord;
  /** The row that holds the table's one Tab stop. */
  current: boolean;
  /** The row whose preview is open beside the results. */
  selected: boolean;
  /** Opens the preview of a row (its id), or closes it (null). */
  select: (id: number | null) => void;
  feedback: RowFeedback | null;
  dismissFeedback: () => void;
  reveal: (path: string) => Promise<void>;
  open: (path: string) => Promise<void>;
  showMenu: (place: RowMenuPlace) => void;
  /** Up, Down, Home or End on a row: the table moves the focus. */
  moveFrom: (row: HTMLElement, key: string) => void;
  focused: (id: number) => void;
}

/**
 * One result; memoised so a re-sort only moves rows instead of rendering each again. The table
 * is one Tab stop: the arrow keys move between rows, Enter or a double-click opens the file,
 * the context-menu key, Shift+F10 or a right-click shows its menu.
 */
/**
 * Where a document's text holds the words: the passage on a line of its own under the row,
 * the words marked, and its page. The passage is the file's text: rendered as text, never
 * as markup.
 */
function PassageCell({ file }: { file: FileRecord }) {
  const page = pageLabel(file.page);
  return (
    <div className="cell cell-passage" role="cell" aria-colspan={COLUMNS.length + 1}>
      {page && <span className="passage-page">{page}</span>}
      <span className="passage">
        {passageParts(file.snippet ?? "", file.words ?? []).map((part, at) =>
          part.hit ? <mark key={at}>{part.text}</mark> : <span key={at}>{part.text}</span>,
        )}
      </span>
    </div>
  );
}

const ResultRow = memo(function ResultRow({
  file: record,
  current,
  selected,
  select,
  feedback,
  dismissFeedback,
  reveal,
  open,
  showMenu,
  moveFrom,
  focused,
}: RowProps) {
  // A renamed file is shown (and opened) under its new name, in the row's old place.
  const file = record.now ? { ...record, path: record.now.path, name: record.now.name } : record;
  const folder = folderOf(file.path);
  const fromButton = (target: EventTarget) => (target as HTMLElement).closest("button") !== null;
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter") {
      event.preventDefault();
      void open(file.path);
    } else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      showMenu({ file, x: box.left + 24, y: box.top + box.height, returnFocus: event.currentTarget });
    } else if (["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) {
      event.preventDefault();
      moveFrom(event.currentTarget, event.key);
    } else if (event.key === "Escape" && selected) {
      event.preventDefault();
      select(null);
    }
  };
  const onContextMenu = (event: MouseEvent<HTMLDivElement>) => {
    event.preventDefault();
    // The key opens it above; a right-click opens it where the pointer is.
    if (event.clientX === 0 && event.clientY === 0) return;
    showMenu({ file, x: event.clientX, y: event.clientY, returnFocus: event.currentTarget });
  };
  return (
    <div
      className={`result-row${feedback ? " has-feedback" : ""}${file.removed ? " result-row-removed" : ""}${selected ? " result-row-selected" : ""}`}
      role="row"
      aria-selected={selected}
      tabIndex={current ? 0 : -1}
      aria-label={file.removed ? `${file.name} (removed)` : file.name}
      data-id={file.id}
      onFocus={(event) => {
        if (event.target === event.currentTarget) focused(file.id);
      }}
      onClick={(event) => {
        if (!fromButton(event.target)) select(file.id);
      }}
      onDoubleClick={(event) => {
        if (!fromButton(event.target)) void open(file.path);
      }}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
    >
      <div className="cell cell-name" role="cell">
        <strong className="ellipsis" title={file.name}>
          {file.name}
        </strong>
        {file.removed && <span className="removed-badge">Removed</span>}
      </div>
      <div className="cell" role="cell">
        <span className="type">
          <FileText size={14} aria-hidden="true" />
          {fileTypeLabel(file)}
        </span>
      </div>
      <div className="cell" role="cell">
        {formatDateTime(fileTime(file))}
      </div>
      <div className="cell nowrap" role="cell">
        {formatSize(file.size_bytes)}
      </div>
      <div className="cell" role="cell">
        {/* Cut from the left: the end of a path names the job's own folders. */}
        <span className="ellipsis location" title={folder}>
          {`\u200e${folder}\u200e`}
        </span>
      </div>
      <div className="cell cell-actions" role="cell">
        <button
          type="button"
          className="icon-button"
          title="Reveal in folder"
          aria-label="Reveal in folder"
          tabIndex={-1}
          onClick={() => void reveal(file.path)}
        >
          <FolderOpen size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          title="More actions"
          aria-label="More actions"
          aria-haspopup="menu"
          tabIndex={-1}
          onClick={(event) => {
            const box = event.currentTarget.getBoundingClientRect();
            showMenu({ file, x: box.right - 200, y: box.bottom + 4, returnFocus: event.currentTarget });
          }}
        >
          <Ellipsis size={16} aria-hidden="true" />
        </button>
      </div>
      {file.snippet !== undefined && file.snippet !== "" && <PassageCell file={file} />}
      {feedback && (
        // Over the rows below, never pushing them: nothing moves under the pointer.
        <div
          className={`row-feedback row-feedback-${feedback.kind}`}
          role={feedback.kind === "error" ? "alert" : undefined}
        >
          <span>{feedback.message}</span>
          {feedback.action && (
            <button
              type="button"
              className="button ghost notice-action"
              onClick={() => {
                feedback.action?.run();
                dismissFeedback();
              }}
            >
              {feedback.action.label}
            </button>
          )}
          {feedback.kind === "error" && (
            <DismissButton onDismiss={dismissFeedback} />
          )}
        </div>
      )}
    </div>
  );
});

/**
 * Rows of results as an ARIA table of grid rows: rows outside the scroll box skip layout and
 * paint (content-visibility), which a native table cannot do, so 500 rows stay quick. With
 * `sortable`, the column heads order the rows; otherwise the rows keep the order given.
 */
function ResultGrid({
  page,
  rows,
  label,
  sortable,
  selection,
}: {
  page: Page;
  rows: FileRecord[];
  label: string;
  sortable: boolean;
  selection: Selection;
}) {
  const { sort, setSort } = page;
  const [menu, setMenu] = useState<RowMenuPlace | null>(null);
  const [currentId, setCurrentId] = useState<number | null>(null);
  const { selectedId, select } = selection;
  const setSelectedId = select;
  const body = useRef<HTMLDivElement>(null);
  const showMenu = useCallback((place: RowMenuPlace) => setMenu(place), []);
  const closeMenu = useCallback(() => setMenu(null), []);
  const actions: RowMenuActions = useMemo(
    () => ({ open: page.open, reveal: page.reveal, copy: page.copy }),
    [page.open, page.reveal, page.copy],
  );
  const moveFrom = useCallback((row: HTMLElement, key: string) => {
    const all = [...(body.current?.querySelectorAll<HTMLElement>(":scope > .result-row") ?? [])];
    const at = all.indexOf(row);
    const to = key === "Home" ? 0 : key === "End" ? all.length - 1 : at + (key === "ArrowDown" ? 1 : -1);
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    next?.focus();
    next?.scrollIntoView({ block: "nearest" });
    if (next?.dataset.id) setSelectedId(Number(next.dataset.id));
  }, [setSelectedId]);
  const closePreview = useCallback(() => {
    setSelectedId(null);
    // Back to the row it showed, so the arrows go on from there.
    body.current?.querySelector<HTMLElement>(':scope > .result-row[tabindex="0"]')?.focus();
  }, [setSelectedId]);
  const focused = useCallback((id: number) => setCurrentId(id), []);
  if (rows.length === 0) return null;
  // The one Tab stop: the row last focused while it is still shown, else the first row.
  const tabStop = rows.some((file) => file.id === currentId) ? currentId : rows[0].id;
  const feedback = page.rowFeedback;
  // The preview shows beside the list that holds the selected row.
  const selectedRecord = rows.find((file) => file.id === selectedId) ?? null;
  const selectedFile = selectedRecord?.now
    ? { ...selectedRecord, path: selectedRecord.now.path, name: selectedRecord.now.name }
    : selectedRecord;
  return (
    <div className={selectedFile ? "results-area has-preview" : "results-area"}>
    <div className="table-scroll">
      <div className="results" role="table" aria-label={label} aria-rowcount={rows.length + 1}>
        <div className="results-head" role="rowgroup">
          <div className="result-row" role="row">
            {COLUMNS.map(({ column, label: heading }) => {
              if (!sortable) {
                return (
                  <div key={column} className="head-cell" role="columnheader">
                    <span className="sort-button">{heading}</span>
                  </div>
                );
              }
              const active = sort.column === column;
              const Arrow = !active ? ArrowUpDown : sort.direction === "asc" ? ArrowUp : ArrowDown;
              return (
                <div
                  key={column}
                  className="head-cell"
                  role="columnheader"
                  aria-sort={active ? (sort.direction === "asc" ? "ascending" : "descending") : "none"}
                >
                  <button type="button" className="sort-button" onClick={() => setSort(nextSort(sort, column))}>
                    {heading}
                    <Arrow size={12} aria-hidden="true" />
                  </button>
                </div>
              );
            })}
            <div className="head-cell" role="columnheader">
              <span className="visually-hidden">Actions</span>
            </div>
          </div>
        </div>
        <div className="results-body" role="rowgroup" ref={body}>
          {rows.map((file) => (
            <ResultRow
              key={file.id}
              file={file}
              current={file.id === tabStop}
              selected={file.id === selectedId}
              select={select}
              feedback={feedback && feedback.path === file.path ? feedback : null}
              dismissFeedback={page.dismissRowFeedback}
              reveal={page.reveal}
              open={page.open}
              showMenu={showMenu}
              moveFrom={moveFrom}
              focused={focused}
            />
          ))}
        </div>
      </div>
      {menu && <RowMenu place={menu} actions={actions} onClose={closeMenu} />}
    </div>
    {selectedFile && (
      <PreviewPanel file={selectedFile} open={page.open} reveal={page.reveal} onClose={closePreview} />
    )}
    </div>
  );
}

/** The row whose preview is shown, one for the whole results (names and documents alike). */
interface Selection {
  selectedId: number | null;
  select: (id: number | null) => void;
}

/** The files found by their names, with the order's choices above them. */
function ResultsTable({ page, collator, selection }: { page: Page; collator: Intl.Collator; selection: Selection }) {
  const { sort, setSort } = page;
  const shown = useMemo(() => narrowResults(page.results, page.selectedFolder), [page.results, page.selectedFolder]);
  const rows = useMemo(() => sortResults(shown, sort, collator), [shown, sort, collator]);

  if (page.startupLoading) {
    return (
      <div className="table-empty" role="status">
        <Thinking />
        <span>Loading file index</span>
      </div>
    );
  }
  if (rows.length === 0) {
    return (
      <div className="table-empty">
        <FileSearch size={40} aria-hidden="true" className="muted" />
        <span>Add folders and scan to see files here.</span>
      </div>
    );
  }
  const best = sort.column === "best";
  return (
    <>
      <div className="sort-bar" role="group" aria-label="Order of the results">
        <span className="muted small">Order:</span>
        <button
          type="button"
          className={best ? "sort-choice sort-choice-active" : "sort-choice"}
          aria-pressed={best}
          onClick={() => setSort(INITIAL_SORT)}
        >
          Best match
        </button>
        <button
          type="button"
          className={sort.column === "modified" && sort.direction === "desc" ? "sort-choice sort-choice-active" : "sort-choice"}
          aria-pressed={sort.column === "modified" && sort.direction === "desc"}
          onClick={() => setSort({ column: "modified", direction: "desc" })}
        >
          Newest first
        </button>
      </div>
      <ResultGrid page={page} rows={rows} label={resultsHeading(page.match)} sortable selection={selection} />
    </>
  );
}

/**
 * The documents found by the words written in them, in the order of how well their text fits.
 * Under the names' results with a heading of its own, or the whole answer when no file name
 * has the words.
 */
function InsideResults({ page, first, selection }: { page: Page; first: boolean; selection: Selection }) {
  const rows = useMemo(() => narrowResults(page.inside, page.selectedFolder), [page.inside, page.selectedFolder]);
  if (rows.length === 0) return null;
  return (
    <section className={`inside-results${page.insideFirst ? " inside-results-first" : ""}`} aria-labelledby={first ? undefined : "inside-title"}>
      {!first && (
        <h3 id="inside-title" className="subsection-title inside-title">
          {INSIDE_HEADING}
          <span className="muted inside-count">{countOf(rows.length, "document", "documents")}</span>
        </h3>
      )}
      <ResultGrid page={page} rows={rows} label={INSIDE_HEADING} sortable={false} selection={selection} />
    </section>
  );
}

/** What a search said, where the eye is: beside the results or under the search button. */
export function SearchOutcome({ page }: { page: Pick<Page, "outcome" | "dismissOutcome"> }) {
  const outcome = page.outcome;
  // The region stays in the page so that each new outcome is announced.
  return (
    <div className="outcome-region" role="status">
      {outcome && (
        <div className={`outcome outcome-${outcome.kind}`}>
          <span className="outcome-text">{outcome.text}</span>
          {outcome.kind === "error" && (
            <DismissButton onDismiss={page.dismissOutcome} />
          )}
        </div>
      )}
    </div>
  );
}

function ResultsPanel({ page }: { page: Page }) {
  const collator = useMemo(() => makeCollator(), []);
  // The row whose preview is shown: chosen by a click or by the arrow keys in a list.
  const [selectedId, setSelectedId] = useState<number | null>(null);
  const select = useCallback((id: number | null) => setSelectedId(id), []);
  const selection = useMemo(() => ({ selectedId, select }), [selectedId, select]);
  const onlyInside = page.match === "inside";
  const n = narrowResults(onlyInside ? page.inside : page.results, page.selectedFolder).length;
  // While results are on screen they follow the index: removed files grey, renamed ones
  // take their new names, in place.
  const { followIndexChanges } = page;
  const hasResults = page.results.length > 0 || page.inside.length > 0;
  useEffect(() => {
    if (!hasResults) return;
    const timer = setInterval(() => void followIndexChanges().catch(() => undefined), CHANGES_POLL_MS);
    return () => clearInterval(timer);
  }, [followIndexChanges, hasResults]);
  const panel = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const firstRow = () => panel.current?.querySelector<HTMLElement>(".results-body .result-row") ?? null;
  const { bringResultsIntoView, resultsBroughtIntoView } = page;

  // After a search: the panel at the top of the window, its first row shown even under a tall
  // folder filter, and the heading focused so that a screen reader reads it with the count.
  useEffect(() => {
    if (!bringResultsIntoView) return;
    panel.current?.scrollIntoView({ block: "start" });
    firstRow()?.scrollIntoView({ block: "nearest" });
    heading.current?.focus({ preventScroll: true });
    resultsBroughtIntoView();
  }, [bringResultsIntoView, resultsBroughtIntoView]);

  // From the heading, one Tab reaches the results; the folder filter and the sort buttons
  // stay reachable with Shift+Tab from there, in their usual order.
  const tabToFirstRow = (event: KeyboardEvent<HTMLHeadingElement>) => {
    const row = panel.current?.querySelector<HTMLElement>('.results-body .result-row[tabindex="0"]') ?? firstRow();
    if (event.key !== "Tab" || event.shiftKey || !row) return;
    event.preventDefault();
    row.focus();
  };

  return (
    <section className="panel results-panel" aria-labelledby="results-title" ref={panel}>
      <div className="panel-head">
        <div className="results-heading">
          <h2
            id="results-title"
            className="panel-title"
            tabIndex={-1}
            ref={heading}
            aria-describedby="results-count"
            onKeyDown={tabToFirstRow}
          >
            {resultsHeading(page.match)}
          </h2>
          <p className="muted" id="results-count">
            {n > 0
              ? `${onlyInside ? countOf(n, "document", "documents") : countOf(n, "file", "files")} shown`
              : "No indexed files to show yet"}
          </p>
          <SearchOutcome page={page} />
        </div>
        <button type="button" className="button ghost" onClick={page.organizeShown}>
          Organize these files
        </button>
      </div>
      <div className="panel-body">
        <FolderFilter page={page} collator={collator} />
        {page.insideFirst && <InsideResults page={page} first={false} selection={selection} />}
        {!onlyInside && <ResultsTable page={page} collator={collator} selection={selection} />}
        {!page.insideFirst && <InsideResults page={page} first={onlyInside} selection={selection} />}
      </div>
    </section>
  );
}

export function FindFiles({ page }: { page: Page }) {
  return (
    <div className="view">
      <SearchPanel page={page} />
      {page.resultsShown && <ResultsPanel page={page} />}
    </div>
  );
}
