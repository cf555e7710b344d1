"""Interfaces shared by the engine backends."""


class BackendFeatureUnavailableError(RuntimeError):
    """A backend could not serve a request and performed no fallback.

    The engine modules raise it with (backend, feature, message) and set
    ``execution`` (the run's ``_execution`` dict) and ``native_error_flags``
    (the native transport error word) on the instance.
    """

    def __init__(self, backend, feature, message, *args):
        super().__init__(message, *args)
        self.backend = backend
        self.feature = feature
        self.message = message
        self.execution = None
        self.native_error_flags = 0

    def __str__(self):
        return self.message
