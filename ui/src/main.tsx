import { StrictMode, useLayoutEffect, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-700.css";
import "@fontsource/inter/latin-800.css";
import "./styles/base.css";
import "./styles/frame.css";
import "./styles/find.css";
import "./styles/preview.css";
import "./styles/organize.css";
import "./styles/settings.css";
import { App } from "./App";
import { reportFirstPaint } from "./bridge";
import { markFirstFrameDrawn } from "./firstFrame";

let reported = false;

/** Reports, once, that the first view is on screen: a requestAnimationFrame callback runs just
 * before the frame that shows the first render is drawn, and a task queued from it after. */
function FirstPaint({ children }: { children: ReactNode }) {
  useLayoutEffect(() => {
    if (reported) return;
    reported = true;
    requestAnimationFrame(() =>
      setTimeout(() => {
        markFirstFrameDrawn();
        reportFirstPaint();
      }, 0),
    );
  }, []);
  return children;
}

// The frame and the form are rendered in the script's own task, so that the first frame the
// web view draws already shows them; the start-up calls and the rest follow.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <FirstPaint>
        <App />
      </FirstPaint>
    </StrictMode>,
  ),
);
