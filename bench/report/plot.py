"""The optimizers' distance to float64 over the steps, one panel per optimizer.

The panels share their y axis and its grid (major decades only: the minor
ones of a log axis come and go with its range), and one legend for all of
them sits below the panels, so that no legend covers a curve."""

from .text import fmt_hyper

COLORS = {"torch.optim float32": "tab:blue", "Orvanta library": "tab:orange",
          "Orvanta library, weight - weight_comp": "tab:green", "CompactEFTAdamV2 native": "tab:red"}


def plot_optimizers(s, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    runs = s["runs"]
    fig, axes = plt.subplots(1, len(runs), figsize=(5 * len(runs), 4.6), squeeze=False, sharey=True)
    legend = {}
    for ax, (name, run) in zip(axes[0], runs.items()):
        for label, curve in run["curves"].items():
            steps, dist = zip(*curve)
            # A distance of exactly 0 has no place on a log scale: drawn at 1e-16.
            line, = ax.plot(steps, [max(d, 1e-16) for d in dist], label=label, color=COLORS.get(label))
            legend.setdefault(label, line)
        ax.set_yscale("log")
        ax.set_title("%s (%s)" % (name, fmt_hyper(run["hyper"])))
        ax.set_xlabel("step")
        ax.grid(True, which="major", alpha=0.3)
    axes[0][0].set_ylabel("max |w - w_float64|")
    fig.suptitle("Distance to float64 over the steps (%d parameters near 1.0)" % s["params"])
    fig.legend(legend.values(), legend.keys(), loc="lower center", ncol=len(legend), fontsize=8,
               frameon=False)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=100)
    plt.close(fig)
