// A picture's or film's thumbnail in place of its icon; the icon stays when
// there is none.
import { useState } from "preact/hooks";
import { can, type Node } from "../files/api";
import { ItemIcon } from "../files/icons";
import { hasThumbnail, thumbnailUrl } from "./api";

export function ItemPicture({ item }: { item: Node }) {
  const [failed, setFailed] = useState(false);
  if (failed || !hasThumbnail(item) || !can(item, "preview")) return <ItemIcon item={item} />;
  return (
    <img
      class="item-thumb"
      src={thumbnailUrl(item.id, 320)}
      srcset={`${thumbnailUrl(item.id, 320)} 1x, ${thumbnailUrl(item.id, 640)} 2x`}
      alt=""
      loading="lazy"
      width={40}
      height={40}
      onError={() => setFailed(true)}
    />
  );
}
