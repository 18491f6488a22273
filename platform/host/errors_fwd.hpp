// The host error kinds, declared only: for headers that name them (a `const
// host::BaseException&` parameter) without throwing, catching or deriving from them, so an
// edit of host/errors.hpp does not rebuild every file that merely sees such a header.
// Code that throws, catches or derives includes host/errors.hpp.
#pragma once

namespace host {

class BaseException;
class Exception;
class ValueError;
class ValidationError;
class TypeError;
class LookupError;
class KeyError;
class IndexError;
class AttributeError;
class ImportError;
class RuntimeError;
class NotImplementedError;
class OverflowError;
class AssertionError;
class OSError;
class TimeoutError;
class ConnectionError;
class FileNotFoundError;
class PermissionError;
class CancelledError;
class StatusCodeCarrier;

}  // namespace host
