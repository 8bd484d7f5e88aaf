"""Streams along the generator's period, and substreams along a stream."""

import matplotlib.pyplot as plt
from matplotlib.patches import ConnectionPatch

BAR = (0.08, 0.42)  # bottom and height of the bars, in each row's units

fig, axes = plt.subplots(3, 1, figsize=(4.4, 3.6))
rows = [
    ("the period (about 2$^{191}$ steps): about 2$^{64}$ streams", 8, "%d", "#1f5f8b"),
    ("stream 2 (2$^{127}$ steps): 2$^{51}$ substreams", 8, "%d", "#a07800"),
    ("substream 1 of stream 2 (2$^{76}$ steps): replication 1", 12, None, "#4f6f1a"),
]
for ax, (title, parts, label, color) in zip(axes, rows):
    ax.set_xlim(0, parts)
    ax.set_ylim(-0.2, 1)
    ax.axis("off")
    ax.text(0, 0.62, title, fontsize=11, va="bottom")
    for k in range(parts):
        shown = k < parts - 2
        ax.add_patch(plt.Rectangle((k + 0.04, BAR[0]), 0.92, BAR[1], color=color if shown else "#dddddd"))
        if label and shown and k < 4:
            ax.text(k + 0.5, BAR[0] + BAR[1] / 2, label % k, ha="center", va="center", fontsize=11, color="white")
    ax.text(parts - 1.5, BAR[0] + BAR[1] / 2, "...", ha="center", va="center", fontsize=11)
    if label is None:
        for k in range(4):
            ax.text(k + 0.5, -0.12, "u$_{%d}$" % (k + 1), ha="center", va="center", fontsize=11)
# Zoom lines: stream 2 of the top row, substream 1 of the middle row.
for upper, lower, k in ((axes[0], axes[1], 2), (axes[1], axes[2], 1)):
    for x_up, x_low in ((k + 0.04, 0), (k + 0.96, lower.get_xlim()[1])):
        fig.add_artist(
            ConnectionPatch(
                (x_up, BAR[0]), (x_low, 0.98), "data", "data", axesA=upper, axesB=lower, color="#888888", linewidth=0.8
            )
        )
fig.subplots_adjust(hspace=0.35, left=0.02, right=0.98, top=0.98, bottom=0.04)
