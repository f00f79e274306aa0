"""A fake rental service for the tests: the REST API on an aiohttp app, with a
request log and scripted replies. Other faces of the service (the push
channel) attach to the same app through service.create_app's `faces`."""
