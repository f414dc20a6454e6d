"""What the test suite and the benchmarks share: the float64 reference of the attention and its
error budget (`reference`), the PyTorch encoder and decoder of the cache layouts
(`kv_cache_reference`), and the fixtures that build calls (`fixtures`).

It lives in the package so that the tests and the scripts under bench/ import one copy of it the
ordinary way, without reaching into each other's directories. The library itself never imports
it; it needs nothing beyond torch.
"""
