"""NMSModule._nms_fallback (the greedy suppression used without torchvision)
against torchvision.ops.nms on the same random boxes."""
import torch
import torchvision

from timing import compare

import norlet.bridge.graph_import as gi


def random_boxes(n, seed, image=640.0):
    """Corner boxes of 8 to 128 pixels anywhere in a square image, as a
    detector's candidates spread over a frame; scores in [0, 1)."""
    g = torch.Generator().manual_seed(seed)
    xy = torch.rand(n, 2, generator=g) * image
    wh = torch.rand(n, 2, generator=g) * 120 + 8
    return torch.cat([xy, xy + wh], 1), torch.rand(n, generator=g)


def main():
    fallback = gi.NMSModule._nms_fallback
    for n in (1000, 5000):
        boxes, scores = random_boxes(n, seed=n)
        for threshold in (0.45, 0.7):
            kept = fallback(boxes, scores, threshold)
            reference = torchvision.ops.nms(boxes, scores, threshold)
            # Same boxes kept (ties among equal scores may be visited in another order).
            assert sorted(kept.tolist()) == sorted(reference.tolist())
            compare("_nms_fallback vs torchvision nms, %d boxes, iou %.2f (%d kept)" % (n, threshold, len(kept)),
                    lambda: fallback(boxes, scores, threshold),
                    lambda: torchvision.ops.nms(boxes, scores, threshold),
                    goal=2.0)


if __name__ == "__main__":
    main()
