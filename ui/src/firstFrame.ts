// The page's first frame: drawn once the first render is on screen. The desktop window holds
// the page's start-up calls until then, so that the core's reads (counting a big index takes
// a processor for a while) do not compete with the web view for its first frame.
let drawn: () => void = () => undefined;

/** Resolves once the first frame with the first render has been drawn. */
export const firstFrameDrawn = new Promise<void>((resolve) => {
  drawn = resolve;
});

export function markFirstFrameDrawn(): void {
  drawn();
}
