import argparse
from typing import NoReturn

class CommandParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn: ...

def one_line(exc: BaseException) -> str: ...
