// Only the rows in and near view of a scrolling box are drawn, so a folder
// of ten thousand items scrolls as lightly as one of ten.
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
} from "@tanstack/virtual-core";
import type { RefObject } from "preact";
import { useLayoutEffect, useReducer, useState } from "preact/hooks";

export function useVirtualRows(count: number, box: RefObject<HTMLElement | null>, rowHeight: number) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [rows] = useState(
    () =>
      new Virtualizer<HTMLElement, HTMLElement>({
        count,
        getScrollElement: () => box.current,
        estimateSize: () => rowHeight,
        scrollToFn: elementScroll,
        observeElementRect,
        observeElementOffset,
        overscan: 10,
        onChange: () => redraw(undefined),
      }),
  );
  rows.setOptions({ ...rows.options, count });
  useLayoutEffect(() => rows._didMount(), []);
  useLayoutEffect(() => rows._willUpdate());
  return rows;
}
