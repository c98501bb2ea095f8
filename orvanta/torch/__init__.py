"""PyTorch side of Orvanta.

Import the module you need (``orvanta.torch.optim``, ``orvanta.torch.optim_v2``,
``orvanta.torch.functional``); importing this package loads neither a module
nor a library.
"""
