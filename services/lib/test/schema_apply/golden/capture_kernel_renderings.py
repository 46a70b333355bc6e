# Captures how the database engine renders every field of the kernel schema in
# INFO FOR TABLE: starts the front on a free loopback port, applies the module
# template's schema in path order and writes {table: {field: definition}}.
# Usage: python3 capture_kernel_renderings.py kernel_field_renderings.json
import json, os, secrets, subprocess, sys, time, urllib.request, base64, socket, pathlib
root = pathlib.Path(__file__).resolve().parents[5]
s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()
password = secrets.token_hex(16)
env = dict(os.environ, SURREAL_PASS=password, SURREAL_BUCKET_FOLDER_ALLOWLIST='/tmp')
proc = subprocess.Popen([str(root/'tools/surreal/surreal'), 'start', '--bind', f'127.0.0.1:{port}', '--user', 'root', 'memory'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.makedirs('/tmp/kavro-golden-module', exist_ok=True)
try:
    for _ in range(200):
        try:
            urllib.request.urlopen(f'http://127.0.0.1:{port}/health'); break
        except Exception: time.sleep(0.1)
    auth = 'Basic ' + base64.b64encode(('root:' + password).encode()).decode()
    def sql(text):
        req = urllib.request.Request(f'http://127.0.0.1:{port}/sql', data=text.encode(), headers={'Authorization': auth, 'surreal-ns': 'g', 'surreal-db': 'g', 'Accept': 'application/json'})
        return json.loads(urllib.request.urlopen(req).read())
    sql('DEFINE NAMESPACE IF NOT EXISTS g; USE NS g; DEFINE DATABASE IF NOT EXISTS g;')
    schema = root/'module-template/system/database/schema'
    files = sorted(p for p in schema.rglob('*.surql'))
    for f in files:
        text = f.read_text().replace('${MODULE_ROOT}', '/tmp/kavro-golden-module')
        r = sql(text)
        bad = [x for x in r if x.get('status') != 'OK']
        if bad: print('ERR', f, bad[:1], file=sys.stderr)
    info = sql('INFO FOR DB;')[0]['result']
    out = {}
    for t in sorted(info['tables']):
        ti = sql(f'INFO FOR TABLE `{t}`;')[0]['result']
        if ti['fields']: out[t] = dict(sorted(ti['fields'].items()))
    json.dump(out, open(sys.argv[1], 'w'), indent=1, ensure_ascii=False, sort_keys=True)
    print(len(out), sum(len(v) for v in out.values()))
finally:
    proc.terminate(); proc.wait()
