"""Prints the work plan of a sample batch on the default device as a table."""
import argparse

import torch

import vesk_mla


def default_device():
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        return torch.device("cuda")
    return torch.device("cpu")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seqlens", type=int, nargs="+", default=[1000, 5000, 37, 2300, 0, 640])
    parser.add_argument("--heads-per-key-head", type=int, default=128)
    parser.add_argument("--key-heads", type=int, default=1)
    args = parser.parse_args()

    device = default_device()
    seqlens = torch.tensor(args.seqlens, dtype=torch.int32, device=device)
    plan, num_splits = vesk_mla.get_mla_metadata(seqlens, args.heads_per_key_head, args.key_heads)
    plan, num_splits = plan.cpu(), num_splits.cpu()
    where = (torch.cuda.get_device_name() if device.type == "cuda"
             else f"simulated device, {vesk_mla.sim.sm_count()} multiprocessors")
    print(f"work plan on {where}: {len(args.seqlens)} sequences {args.seqlens}, "
          f"{args.heads_per_key_head} query heads per key head, {args.key_heads} key head(s)")
    print(f"{plan.shape[0]} partitions; num_splits = {num_splits.tolist()}")
    header = ("partition", "first seq", "key start", "last seq", "key end", "first split")
    print(" ".join(f"{h:>11}" for h in header))
    for p, row in enumerate(plan.tolist()):
        if row[0] >= len(args.seqlens):
            continue
        print(" ".join(f"{v:>11}" for v in [p] + row[:5]))
    idle = sum(1 for row in plan.tolist() if row[0] >= len(args.seqlens))
    print(f"{idle} partitions without work")


if __name__ == "__main__":
    main()
