// A picture's or film's thumbnail in place of its icon; the icon stays when
// there is none. A busy server may refuse some of an album's thumbnails:
// each failed one is asked for once more, a little later, spread out.
import { useEffect, useState } from "preact/hooks";
import { can, type Node } from "../files/api";
import { ItemIcon } from "../files/icons";
import { hasThumbnail, thumbnailUrl } from "./api";

const retryAfter = 2000;

// A thumbnail's one retry: `hidden` while it waits and after a second
// failure, `suffix` for the address of the second try.
export function useThumbnailRetry() {
  const [failures, setFailures] = useState(0);
  const [retry, setRetry] = useState(false);
  useEffect(() => {
    if (failures !== 1) return;
    const timer = setTimeout(() => setRetry(true), retryAfter + Math.random() * retryAfter);
    return () => clearTimeout(timer);
  }, [failures]);
  return {
    hidden: failures > 1 || (failures === 1 && !retry),
    suffix: retry ? "&retry=1" : "",
    failed: () => setFailures((n) => n + 1),
  };
}

export function ItemPicture({ item }: { item: Node }) {
  const { hidden, suffix, failed } = useThumbnailRetry();
  if (hidden || !hasThumbnail(item) || !can(item, "preview")) return <ItemIcon item={item} />;
  const url = (size: number) => thumbnailUrl(item.id, size) + suffix;
  return (
    <img
      class="item-thumb"
      src={url(320)}
      srcset={`${url(320)} 1x, ${url(640)} 2x`}
      alt=""
      loading="lazy"
      width={40}
      height={40}
      onError={failed}
    />
  );
}
