"""Distribution of the difference B - A of one replication, with common
random numbers and with independent streams."""

import matplotlib.pyplot as plt
import numpy as np

from queue_runs import differences

common, independent = (np.array(d) for d in differences())
bins = np.linspace(min(common.min(), independent.min()), max(common.max(), independent.max()), 41)

fig, ax = plt.subplots()
ax.hist(independent, bins=bins, color="#c9a227", alpha=0.75, label="independent streams")
ax.hist(common, bins=bins, color="#1f5f8b", alpha=0.85, label="common random numbers")
for values, color in ((independent, "#8a6d00"), (common, "#0b3a5c")):
    ax.axvline(values.mean(), color=color, linestyle="--", linewidth=1.2)
ax.set_xlabel("mean waiting time of B minus that of A, in one replication")
ax.set_ylabel("replications")
ax.set_title("%d replications of 400 customers each; dashed: the means" % len(common), fontsize=10)
ax.legend(frameon=False)
