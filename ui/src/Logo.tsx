import { EYEBROWS, EYES, NOSE, logoShapes, type Shape } from "./logo";

function ShapeElement({ shape }: { shape: Shape }) {
  switch (shape.tag) {
    case "circle":
      return (
        <circle
          cx={shape.cx}
          cy={shape.cy}
          r={shape.r}
          fill={shape.fill}
          stroke={shape.stroke}
          strokeWidth={shape.strokeWidth}
        />
      );
    case "polygon":
      return <polygon points={shape.points} fill={shape.fill} />;
    case "path":
      return (
        <path
          d={shape.d}
          fill="none"
          stroke={shape.stroke}
          strokeWidth={shape.strokeWidth}
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      );
  }
}

/** Both variants are drawn; the style sheet shows the one for the system colour scheme. */
export function Logo({ size = 46 }: { size?: number }) {
  return (
    <span className="logo" aria-hidden="true">
      {(["light", "dark"] as const).map((scheme) => (
        <svg
          key={scheme}
          className={`logo-${scheme}`}
          width={size}
          height={size}
          viewBox="0 0 300 300"
          focusable="false"
        >
          {logoShapes(scheme).map((shape, i) => (
            <ShapeElement key={i} shape={shape} />
          ))}
        </svg>
      ))}
    </span>
  );
}

/** The busy figure: the logo's face in the text colour on a white disc, bobbing and blinking. */
export function Thinking({ size = 42 }: { size?: number }) {
  return (
    <svg
      className="thinking"
      width={size}
      height={size}
      viewBox="0 0 300 300"
      aria-hidden="true"
      focusable="false"
    >
      <circle cx={150} cy={152} r={140} fill="#ffffff" stroke="currentColor" strokeWidth={10} />
      {EYEBROWS.map((points) => (
        <polygon key={points} points={points} fill="currentColor" />
      ))}
      <path
        d={NOSE}
        fill="none"
        stroke="currentColor"
        strokeWidth={12}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      {EYES.map(([cx, cy]) => (
        <circle key={cx} className="thinking-eye" cx={cx} cy={cy} r={13} fill="currentColor" />
      ))}
    </svg>
  );
}
