"""Distribution of the difference B - A of one replication, with common
random numbers and with independent streams."""

import matplotlib.pyplot as plt
import numpy as np

from queue_runs import differences

common, independent = (np.array(d) for d in differences())
# The range that holds all but the most extreme one percent of either method.
low, high = np.percentile(np.concatenate([common, independent]), [0.5, 99.5])
bins = np.linspace(low, high, 61)
outside = int(np.sum((independent < low) | (independent > high)) + np.sum((common < low) | (common > high)))

fig, ax = plt.subplots()
ax.hist(np.clip(independent, low, high), bins=bins, color="#c9a227", alpha=0.75, label="independent streams")
ax.hist(np.clip(common, low, high), bins=bins, color="#1f5f8b", alpha=0.8, label="common random numbers")
for values, color in ((independent, "#8a6d00"), (common, "#0b3a5c")):
    ax.axvline(values.mean(), color=color, linestyle="--", linewidth=1.2)
ax.set_xlim(low, high)
ax.set_xlabel("mean waiting time of B minus that of A, in one replication")
ax.set_ylabel("replications")
ax.set_title(
    "%d replications of 400 customers each; dashed: the means; %d values beyond the edges "
    "are counted in the outer bins" % (len(common), outside),
    fontsize=9,
)
ax.legend(frameon=False)
