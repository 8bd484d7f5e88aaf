"""Streams along the generator's period, and substreams along a stream."""

import matplotlib.pyplot as plt
from matplotlib.patches import ConnectionPatch

fig, axes = plt.subplots(3, 1, figsize=(7.0, 4.2))
rows = [
    ("the period, about 2$^{191}$ steps: 2$^{64}$ streams", 12, "stream %d", "#1f5f8b"),
    ("stream 2, 2$^{127}$ steps: 2$^{51}$ substreams", 12, "sub %d", "#c9a227"),
    ("substream 1, 2$^{76}$ steps: what replication 1 draws", 24, None, "#6b8e23"),
]
for ax, (title, parts, label, color) in zip(axes, rows):
    ax.set_xlim(0, parts)
    ax.set_ylim(0, 1)
    ax.axis("off")
    ax.set_title(title, fontsize=10, loc="left")
    for k in range(parts):
        shown = k < parts - 2
        ax.add_patch(plt.Rectangle((k + 0.04, 0.2), 0.92, 0.6, color=color if shown else "#dddddd",
                                   alpha=0.9 if shown else 1.0))
        if label and shown and k < 4:
            ax.text(k + 0.5, 0.5, label % k, ha="center", va="center", fontsize=7.5, color="white")
    ax.text(parts - 1.5, 0.5, "...", ha="center", va="center", fontsize=12)
    if label is None:
        for k in range(5):
            ax.text(k + 0.5, -0.15, "u$_{%d}$" % (k + 1), ha="center", va="center", fontsize=8)
# Zoom lines: stream 2 of the top row, substream 1 of the middle row.
for (upper, lower, k) in ((axes[0], axes[1], 2), (axes[1], axes[2], 1)):
    for x_up, x_low in ((k + 0.04, 0), (k + 0.96, lower.get_xlim()[1])):
        fig.add_artist(ConnectionPatch((x_up, 0.2), (x_low, 0.8), "data", "data", axesA=upper, axesB=lower,
                                       color="#777777", linewidth=0.8))
axes[0].text(0, -0.05, "Tavlin() gives the next stream; its start is the package seed",
             fontsize=8, va="top", color="#444444")
axes[1].text(0, -0.05, "ResetNextSubstream() moves to the next substream; ResetStartSubstream() to this one's start",
             fontsize=8, va="top", color="#444444")
fig.subplots_adjust(hspace=0.9)
