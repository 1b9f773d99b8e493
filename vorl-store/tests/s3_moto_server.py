# Starts moto's S3 server on 127.0.0.1 with signatures checked for every
# request after its own set-up (an IAM user with an s3:* policy and an
# access key, and the bucket "vorl-test"). Usage: s3_moto_server.py KEYFILE [unchecked]
# The user's key id and secret go to KEYFILE (mode 0600), never to the
# output; the port is printed on standard output.
import logging
import os
import sys
import time

SETUP_REQUESTS = 4  # CreateUser, PutUserPolicy, CreateAccessKey, CreateBucket
# With "unchecked" after KEYFILE no request is checked: a checking proxy in
# front of the server does it (moto refuses correct signatures on keys with
# "+", "=" or non-ASCII characters).
if sys.argv[2:3] != ["unchecked"]:
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(SETUP_REQUESTS)
for name in list(os.environ):
    if name.startswith("AWS_") or name.lower().endswith("_proxy"):
        del os.environ[name]
logging.getLogger("werkzeug").setLevel(logging.ERROR)

import boto3  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402

server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
port = server._server.server_port
endpoint = "http://127.0.0.1:%d" % port
setup = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="setup", aws_secret_access_key="setup")
iam = boto3.client("iam", **setup)
iam.create_user(UserName="vorl")
iam.put_user_policy(UserName="vorl", PolicyName="s3",
                    PolicyDocument='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}')
key = iam.create_access_key(UserName="vorl")["AccessKey"]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id=key["AccessKeyId"],
                  aws_secret_access_key=key["SecretAccessKey"])
s3.create_bucket(Bucket="vorl-test")
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, ("%s\n%s\n" % (key["AccessKeyId"], key["SecretAccessKey"])).encode())
os.close(fd)
print(port, flush=True)
while True:
    time.sleep(3600)
