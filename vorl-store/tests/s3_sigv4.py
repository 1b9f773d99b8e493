# Signs the requests given on standard input (a JSON list) with botocore's
# S3 signer at a fixed time and prints the three signed values of each.
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

out = []
for case in json.load(sys.stdin):
    at = datetime.datetime.fromtimestamp(case["time"], datetime.timezone.utc).replace(tzinfo=None)
    botocore.auth.get_current_datetime = lambda at=at: at
    creds = Credentials(case["access"], case["secret"], case.get("token"))
    body = bytes.fromhex(case["body"])
    req = AWSRequest(method=case["method"], url=case["url"], data=body if body else None)
    req.context["payload_signing_enabled"] = True
    botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
    out.append({"sha": req.headers["X-Amz-Content-SHA256"], "date": req.headers["X-Amz-Date"],
                "auth": req.headers["Authorization"]})
json.dump(out, sys.stdout)
