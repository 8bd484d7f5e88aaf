"""The variance of the estimated difference as replications are added."""

import math

import matplotlib.pyplot as plt
import numpy as np

from queue_runs import differences

FIRST = 10  # below this, the variance estimated from the replications themselves is mostly noise

fig, ax = plt.subplots()
lowest, highest = math.inf, 0.0
for values, color, label in zip(
    differences(), ("#1f5f8b", "#a07800"), ("common random numbers", "independent streams")
):
    values = np.array(values)
    n = np.arange(FIRST, len(values) + 1)
    # The variance of the mean of the first n replications, estimated from them.
    var = np.array([values[:k].var(ddof=1) / k for k in n])
    ax.loglog(n, var, color=color, label=label, linewidth=1.8)
    ax.loglog(n, var[-1] * n[-1] / n, color=color, linestyle=":", linewidth=1.4)
    lowest, highest = min(lowest, var.min(), var[-1]), max(highest, var.max(), var[-1] * n[-1] / n[0])
# The axis runs from a power of ten below every value to one above, so that
# each line ends inside the labelled range.
ax.set_ylim(10 ** math.floor(math.log10(lowest)), 10 ** math.ceil(math.log10(highest)))
ax.set_xlabel("replications n")
ax.set_ylabel("variance of the mean difference")
ax.set_title("dotted: the 1/n that the variance follows", fontsize=11)
ax.legend(frameon=False, fontsize=11)
