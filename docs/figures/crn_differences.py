"""Distribution of the difference B - A of one replication, with common
random numbers and with independent streams."""

import matplotlib.pyplot as plt
import numpy as np

from queue_runs import differences

common, independent = (np.array(d) for d in differences())
# The range that holds all but the most extreme one percent of either method.
low, high = np.percentile(np.concatenate([common, independent]), [0.5, 99.5])
bins = np.linspace(low, high, 41)
outside = int(np.sum((independent < low) | (independent > high)) + np.sum((common < low) | (common > high)))

fig, ax = plt.subplots()
# Outlines over a light fill, so that neither distribution hides the other.
for values, color, label in ((independent, "#a07800", "independent"), (common, "#1f5f8b", "common")):
    clipped = np.clip(values, low, high)
    ax.hist(clipped, bins=bins, color=color, alpha=0.18)
    ax.hist(clipped, bins=bins, color=color, histtype="step", linewidth=1.6, label=label)
# The two means: different colours and dashes, each named in the legend.
ax.axvline(
    independent.mean(),
    color="#a07800",
    linestyle=(0, (6, 3)),
    linewidth=1.8,
    label="its mean, %.3f" % independent.mean(),
)
ax.axvline(
    common.mean(), color="#1f5f8b", linestyle=(0, (1.5, 1.5)), linewidth=2.2, label="its mean, %.3f" % common.mean()
)
ax.set_xlim(low, high)
ax.set_xlabel("B minus A, mean wait, one replication")
ax.set_ylabel("replications")
ax.set_title(
    "%d replications; %d values beyond the edges\nare counted in the outer bins" % (len(common), outside), fontsize=11
)
# Each method's outline above its mean; the legend in the empty upper left.
handles, labels = ax.get_legend_handles_labels()
order = [0, 2, 1, 3]  # each outline followed by its mean
ax.legend([handles[k] for k in order], [labels[k] for k in order], frameon=False, fontsize=11, loc="upper left", ncol=1)
